// The cloud bridge state file read and written whole: its form, a later build's version, a damaged
// file moved aside, and the identity and device name read from it.
#include "daemon/cloud/cloud_bridge_state.h"

#include <sys/stat.h>

#include <utility>

#include <gtest/gtest.h>

#include "common/bootstrap_state.h"
#include "daemon/cloud/cloud_bridge_state_test_support.h"
#include "testing/bridge_state_file.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::cloud {
namespace {

using testing::LogCapture;
using test_support::BridgeStateTest;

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
