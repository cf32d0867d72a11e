// Saves of the cloud bridge state that other tasks race or that find the file damaged: each
// task's change is kept, an unchanged save leaves the file alone, and a repair never loses the
// record held.
#include "daemon/cloud/cloud_bridge_state.h"

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state_test_support.h"
#include "daemon/foundation/state_file_lock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::cloud {
namespace {

using testing::LogCapture;
using test_support::BridgeStateTest;

TEST_F(BridgeStateTest, TwoTasksChangingDifferentFieldsBothKeepTheirChange) {
  CloudBridgeState base;
  base.device_id = "dev-1";
  base.last_error = "old failure";
  ASSERT_TRUE(save_cloud_bridge_state(path(), base));
  constexpr int kRounds = 200;
  std::thread credential_task([&] {
    for (int i = 0; i < kRounds; ++i) {
      CloudBridgeState mine = base.clone();
      mine.device_credential = "cred-" + std::to_string(i);
      mine.last_error.reset();  // clearing is a change too
      ASSERT_TRUE(save_cloud_bridge_state_changes(path(), base, mine));
    }
  });
  std::thread telemetry_task([&] {
    for (int i = 0; i < kRounds; ++i) {
      CloudBridgeState mine = base.clone();
      mine.last_telemetry_attempt_unix = 1000 + i;
      ASSERT_TRUE(save_cloud_bridge_state_changes(path(), base, mine));
    }
  });
  credential_task.join();
  telemetry_task.join();
  const auto state = load_cloud_bridge_state(path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->device_id, "dev-1");
  EXPECT_EQ(state->device_credential, "cred-" + std::to_string(kRounds - 1));
  EXPECT_EQ(state->last_telemetry_attempt_unix, 1000u + kRounds - 1);
  EXPECT_FALSE(state->last_error);
}

TEST_F(BridgeStateTest, UnchangedFieldsDoNotOverwriteANewerFile) {
  CloudBridgeState base;
  ASSERT_TRUE(save_cloud_bridge_state(path(), base));
  // Another task stores a credential after this one loaded its copy.
  CloudBridgeState other = base;
  other.device_credential = "fresh";
  ASSERT_TRUE(save_cloud_bridge_state_changes(path(), base, other));
  CloudBridgeState mine = base;
  mine.last_error = "telemetry failed";
  const auto written = save_cloud_bridge_state_changes(path(), base, mine);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->device_credential, "fresh");
  EXPECT_EQ(written->last_error, "telemetry failed");
}

// The tunnel bootstrap saves its (usually empty) changes on every tick: a save that changes
// nothing leaves the file as it is, while a file in another form is still written out.
TEST_F(BridgeStateTest, ASaveThatChangesNothingLeavesTheFileAlone) {
  CloudBridgeState base;
  base.device_id = "dev-1";
  ASSERT_TRUE(save_cloud_bridge_state(path(), base));
  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  ASSERT_TRUE(save_cloud_bridge_state_changes(path(), base, base));
  struct stat after {};
  ASSERT_EQ(::stat(path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  dir_.write("runtime/cloud-bridge-state.json", R"({"version":1,"device_id":"dev-1"})");
  ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
  ASSERT_TRUE(save_cloud_bridge_state_changes(path(), base, base));
  EXPECT_TRUE(testing::read_file(path()).starts_with("{\n  \"version\": 1,\n  \"device_id\": \"dev-1\",\n"))
      << testing::read_file(path());
}

TEST_F(BridgeStateTest, ARepairNeverMovesAsideAFileAnotherTaskJustWrote) {
  dir_.write("runtime/cloud-bridge-state.json", "{\"version\":");
  CloudBridgeState good;
  good.device_id = "dev-1";
  good.device_credential = "cred-1";
  std::optional<foundation::Result<CloudBridgeState>> loaded;
  // A writer holds the file while a reader starts: the reader must see the writer's file, not
  // the damaged one, and must leave the good file in place.
  std::unique_lock writer(foundation::state_file_mutex(path()));
  std::thread reader([&] { loaded = load_cloud_bridge_state(path()); });
  const auto written = detail::write_cloud_bridge_state_unlocked(path(), good);
  writer.unlock();
  reader.join();
  ASSERT_TRUE(written);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, good);
  EXPECT_FALSE(std::filesystem::exists(corrupt_path()));
  const auto again = load_cloud_bridge_state(path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, good);
}

struct DamageCase {
  const char* name;
  const char* text;             // what the file holds when the save reloads it
  bool moved_aside;             // damaged beyond repair: the repair moves it aside
};

class BridgeStateDamagedAtSave : public BridgeStateTest, public ::testing::WithParamInterface<DamageCase> {
 protected:
  // A claimed device, as a task loaded it before the file was damaged.
  static CloudBridgeState claimed() {
    CloudBridgeState state;
    state.device_id = "dev-1";
    state.claim_code = "CLAIM-1";
    state.claim_state = "claimed";
    state.claim_token = "token-1";
    state.device_credential = "cred-1";
    state.registered_at_unix = 1700000000;
    return state;
  }
};

TEST_P(BridgeStateDamagedAtSave, FieldLevelSavesWriteTheWholeRecordHeld) {
  const auto& c = GetParam();
  using Save = std::function<foundation::Result<CloudBridgeState>(const CloudBridgeState& base,
                                                                  const CloudBridgeState& mine)>;
  const std::pair<const char*, Save> saves[] = {
      {"changes", [&](const auto& base, const auto& mine) { return save_cloud_bridge_state_changes(path(), base, mine); }},
      {"update", [&](const auto&, const auto& mine) {
         return update_cloud_bridge_state(path(), mine, [&](CloudBridgeState& s) {
           s.last_telemetry_attempt_unix = mine.last_telemetry_attempt_unix;
         });
       }}};
  for (const auto& [name, save] : saves) {
    const CloudBridgeState base = claimed();
    ASSERT_TRUE(save_cloud_bridge_state(path(), base));
    CloudBridgeState mine = base;
    mine.last_telemetry_attempt_unix = 1700000100;
    dir_.write("runtime/cloud-bridge-state.json", c.text);
    LogCapture logs;
    const auto written = save(base, mine);
    ASSERT_TRUE(written) << name << ": " << written.error().to_string();
    EXPECT_EQ(*written, mine) << name;
    const auto back = load_cloud_bridge_state(path());
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, mine) << name;  // id, claim and credential kept
    EXPECT_EQ(std::filesystem::exists(corrupt_path()), c.moved_aside) << name;
    if (c.moved_aside) {
      EXPECT_EQ(testing::read_file(corrupt_path()), c.text) << name;
      EXPECT_EQ(logs.count("resetting to default state"), 1u) << name;
    } else {
      EXPECT_EQ(logs.count("cloud-bridge-state.json could not be read before a save; writing the whole record held"),
                1u)
          << name;
      EXPECT_NE(logs.text().find(" path=" + path().string()), std::string::npos) << name;
    }
    std::filesystem::remove(corrupt_path());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeStateDamagedAtSave,
                         ::testing::Values(DamageCase{"blank", " \n", true},
                                           DamageCase{"truncated", "{\"version\":1,\"device_id\":\"de", true},
                                           DamageCase{"not_utf8", "{\"version\":1,\"device_id\":\"\xff\"}", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeStateTest, TrailingBytesAreWarnedAboutByTheLoadOnly) {
  CloudBridgeState base;
  base.device_id = "dev-1";
  ASSERT_TRUE(save_cloud_bridge_state(path(), base));
  dir_.write("runtime/cloud-bridge-state.json", testing::read_file(path()) + "\n{}\n");
  LogCapture logs;
  const auto loaded = load_cloud_bridge_state(path());  // the pass's load
  ASSERT_TRUE(loaded);
  const auto reloaded = reload_cloud_bridge_state(path());  // a reload within the pass
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, *loaded);
  CloudBridgeState mine = *loaded;
  mine.last_error = "telemetry failed";
  ASSERT_TRUE(save_cloud_bridge_state_changes(path(), *loaded, mine));  // its save reloads too
  EXPECT_EQ(logs.count("cloud-bridge-state.json had trailing bytes; parsed the leading value leniently"), 1u);
  EXPECT_EQ(*load_cloud_bridge_state(path()), mine);  // rewritten cleanly
}

}  // namespace
}  // namespace velk::daemon::cloud
