#include "daemon/cloud/cloud_bridge_state.h"

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/bootstrap_state.h"
#include "daemon/foundation/state_file_lock.h"
#include "testing/bridge_state_file.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::cloud {
namespace {

using testing::LogCapture;
using testing::TempDir;

class BridgeStateTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "runtime/cloud-bridge-state.json"; }
  std::filesystem::path corrupt_path() const { return dir_ / "runtime/cloud-bridge-state.json.corrupt"; }
  TempDir dir_;
};

TEST_F(BridgeStateTest, NoFileGivesTheDefaultRecordAndWritesNothing) {
  LogCapture logs;
  const auto state = load_cloud_bridge_state(path());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, CloudBridgeState{});
  EXPECT_EQ(state->version, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "runtime"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(BridgeStateTest, SavedFileHasAllFifteenKeysWithNullsInOrder) {
  ASSERT_TRUE(save_cloud_bridge_state(path(), CloudBridgeState{}));
  EXPECT_EQ(testing::read_file(path()), testing::bridge_state_file());
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  CloudBridgeState full;
  full.device_id = "dev-1";
  full.device_credential = "cred ";
  full.registered_at_unix = 18446744073709551615ull;
  full.already_registered = true;
  ASSERT_TRUE(save_cloud_bridge_state(path(), full));
  const auto back = load_cloud_bridge_state(path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

// The record carries the credential, so a later build's file is written all the same, its version
// and the keys this build does not know kept, and said once.
TEST_F(BridgeStateTest, AnyVersionAndUnknownKeysAreKeptByTheNextSave) {
  dir_.write("runtime/cloud-bridge-state.json", R"({"version": 3, "extra": {"x": 1}, "device_id": "d"})");
  testing::LogCapture logs;
  auto state = load_cloud_bridge_state(path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, 3);
  EXPECT_EQ(state->device_id, "d");
  EXPECT_FALSE(state->already_registered);
  state->device_credential = "fresh";
  ASSERT_TRUE(save_cloud_bridge_state(path(), *state));
  ASSERT_TRUE(update_cloud_bridge_state(path(), *state, [](CloudBridgeState& s) { s.device_name = "n"; }));
  ASSERT_TRUE(load_cloud_bridge_state(path()));
  const auto written = common::json::parse_value(testing::read_file(path())).value();
  EXPECT_EQ(written.at("version"), 3);
  EXPECT_EQ(written.at("extra"), common::json::parse_value(R"({"x": 1})").value());
  EXPECT_EQ(written.at("device_credential"), "fresh");
  EXPECT_EQ(written.at("device_name"), "n");
  EXPECT_EQ(logs.count("cloud-bridge-state.json is of version 3, which this build does not know"), 1u) << logs.text();
}

TEST_F(BridgeStateTest, ABlankFileIsMovedAsideWithTheNoValueEvent) {
  dir_.write("runtime/cloud-bridge-state.json.corrupt", "older");
  dir_.write("runtime/cloud-bridge-state.json", " \n\t\n");
  LogCapture logs;
  const auto state = load_cloud_bridge_state(path());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, CloudBridgeState{});
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(testing::read_file(corrupt_path()), " \n\t\n");
  ASSERT_EQ(logs.count("cloud-bridge-state.json lenient parser produced no value; resetting to default state"), 1u);
  EXPECT_NE(logs.text().find("ERROR"), std::string::npos);
  EXPECT_NE(logs.text().find(" path=" + path().string()), std::string::npos);
}

TEST_F(BridgeStateTest, TrailingBytesKeepTheLeadingRecordAndLeaveTheFileAlone) {
  const std::string record = R"({"version":1,"device_id":"dev-1","device_credential":"secret-cred"})";
  const std::string text = "\n" + record + "\n{\"version\":2}\n";
  dir_.write("runtime/cloud-bridge-state.json", text);
  LogCapture logs;
  const auto state = load_cloud_bridge_state(path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->device_id, "dev-1");
  EXPECT_EQ(testing::read_file(path()), text);
  EXPECT_FALSE(std::filesystem::exists(corrupt_path()));
  const auto line = logs.text();
  EXPECT_NE(line.find("WARN"), std::string::npos);
  EXPECT_NE(line.find("cloud-bridge-state.json had trailing bytes; parsed the leading value leniently"),
            std::string::npos);
  EXPECT_NE(line.find(" consumed_bytes=" + std::to_string(record.size())), std::string::npos) << line;
  EXPECT_NE(line.find(" body_len=" + std::to_string(record.size() + 14)), std::string::npos) << line;
  EXPECT_NE(line.find(" strict_error=trailing characters at line 3 column 1"), std::string::npos) << line;
}

struct CorruptCase {
  const char* name;
  const char* text;
  const char* fault;  // part of the logged errors
};

class CorruptBridgeState : public BridgeStateTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptBridgeState, IsMovedAsideWithAnEventThatHoldsNoFileText) {
  const auto& c = GetParam();
  dir_.write("runtime/cloud-bridge-state.json", c.text);
  LogCapture logs;
  const auto state = load_cloud_bridge_state(path());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, CloudBridgeState{});
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(testing::read_file(corrupt_path()), c.text);
  const std::string text = logs.text();
  EXPECT_EQ(logs.count("cloud-bridge-state.json is corrupted beyond lenient repair; resetting to default state"), 1u);
  EXPECT_NE(text.find("ERROR"), std::string::npos);
  EXPECT_NE(text.find(" body_len=" + std::to_string(std::string_view(c.text).size())), std::string::npos) << text;
  EXPECT_NE(text.find(" lenient_error="), std::string::npos);
  EXPECT_NE(text.find(c.fault), std::string::npos) << text;
  EXPECT_EQ(text.find("body_preview"), std::string::npos);
  for (const char* secret : {"planted-credential", "planted-claim-token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptBridgeState,
    ::testing::Values(
        CorruptCase{"missing_version", R"({"device_credential":"planted-credential","claim_token":"planted-claim-token"})",
                    "missing field `version` at line 1 column"},
        CorruptCase{"null_already_registered",
                    R"({"version":1,"device_credential":"planted-credential","already_registered":null})",
                    "at line 1 column"},
        CorruptCase{"version_above_u16", R"({"version":70000,"claim_token":"planted-claim-token"})",
                    "at line 1 column"},
        CorruptCase{"secret_where_a_number_belongs",
                    R"({"version":1,"registered_at_unix":"planted-credential"})", "at line 1 column"},
        CorruptCase{"duplicate_key", R"({"version":1,"device_id":"a","device_id":"planted-credential"})",
                    "duplicate field `device_id`"},
        CorruptCase{"not_an_object", R"("planted-claim-token")", "struct CloudBridgeState"},
        CorruptCase{"not_json", "planted-credential", "at line 1 column"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeStateTest, AFileThatIsNotUtf8IsAnIoErrorAndStays) {
  dir_.write("runtime/cloud-bridge-state.json", "{\"version\":1,\"device_id\":\"\xff\"}");
  const auto state = load_cloud_bridge_state(path());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind(), foundation::DaemonError::Kind::Io);
  EXPECT_TRUE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(corrupt_path()));
}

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

class BridgeIdentityTest : public BridgeStateTest {
 protected:
  BridgeIdentityTest() {
    config_.state_path = dir_ / "bootstrap-state.json";
    config_.cloud = foundation::CloudSyncConfig{};
    config_.cloud->bridge_state_path = path();
  }
  void write_bootstrap(bool setup_complete) {
    common::BootstrapState bootstrap;
    bootstrap.version = 1;
    bootstrap.device.hostname = "box";
    bootstrap.setup_complete = setup_complete;
    dir_.write("bootstrap-state.json", common::json::to_pretty(bootstrap));
  }
  void write_device_id(std::optional<std::string> id) {
    CloudBridgeState state;
    state.device_id = std::move(id);
    ASSERT_TRUE(save_cloud_bridge_state(path(), state));
  }
  foundation::RuntimeDaemonConfig config_;
};

TEST_F(BridgeIdentityTest, GivesTheStoredIdOnlyOnceSetUpConfiguredAndKnown) {
  // No bootstrap file.
  write_device_id(" dev-1 ");
  auto none = load_cloud_bridge_identity_state(config_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Setup not complete.
  write_bootstrap(false);
  EXPECT_FALSE(*load_cloud_bridge_identity_state(config_));
  write_bootstrap(true);
  // The id is yielded as stored, spaces and all.
  auto identity = load_cloud_bridge_identity_state(config_);
  ASSERT_TRUE(identity && *identity);
  EXPECT_EQ((*identity)->first, " dev-1 ");
  EXPECT_EQ((*identity)->second.device_id, " dev-1 ");
  // A blank id is none.
  write_device_id("   ");
  EXPECT_FALSE(*load_cloud_bridge_identity_state(config_));
  // No cloud configuration.
  write_device_id("dev-1");
  config_.cloud.reset();
  EXPECT_FALSE(*load_cloud_bridge_identity_state(config_));
}

TEST_F(BridgeIdentityTest, AnUnreadableBootstrapIsAnError) {
  dir_.write("bootstrap-state.json", "{");
  EXPECT_FALSE(load_cloud_bridge_identity_state(config_));
}

TEST(RuntimeDeviceName, PlanThenRecordThenFallback) {
  provisioner::InstallPlan plan;
  CloudBridgeState state;
  state.device_name = "  recorded  ";
  plan.device_name = "  planned  ";
  EXPECT_EQ(runtime_device_name("host", plan, state), "planned");
  plan.device_name = " \t";
  EXPECT_EQ(runtime_device_name("host", plan, state), "recorded");
  EXPECT_EQ(runtime_device_name("host", std::nullopt, state), "recorded");
  state.device_name = " ";
  EXPECT_EQ(runtime_device_name(" host ", plan, state), " host ");
  EXPECT_EQ(runtime_device_name("  ", plan, state), "  ");
}

}  // namespace
}  // namespace velk::daemon::cloud
