#include "daemon/cloud/device_registration.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "daemon/cloud/registration_payload.h"
#include "daemon/foundation/clock.h"
#include "testing/cloud_routes.h"
#include "testing/bridge_state_file.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::cloud {
namespace {

using testing::FakeCloud;
using testing::FakeCloudResponse;

using velk::testing::kRegisterRoute;
constexpr long long kNow = 1700000000;

health::InterfaceAddressEntry v4(std::string name, const char* text) {
  health::InterfaceAddressEntry e{std::move(name), health::InterfaceAddressEntry::Family::Ipv4, {}};
  inet_pton(AF_INET, text, e.bytes.data());
  return e;
}

health::NetworkStack fixed_network(std::vector<health::InterfaceAddressEntry> entries) {
  health::NetworkStack stack;
  stack.interface_addresses = [entries]() -> foundation::Result<std::vector<health::InterfaceAddressEntry>> {
    return entries;
  };
  stack.udp_source_address = [] { return std::optional<std::array<std::uint8_t, 4>>{}; };
  return stack;
}

common::BootstrapState fixed_bootstrap() {
  common::BootstrapState bootstrap;
  bootstrap.device.hostname = "velk-kitchen";
  bootstrap.device.serial_number = " SN-001\n";
  bootstrap.device.primary_mac = "aa:bb:cc:dd:ee:ff";
  return bootstrap;
}

health::RuntimeHealthSnapshot fixed_snapshot() {
  health::RuntimeHealthSnapshot snapshot;
  snapshot.network.default_route_interface = "eth0";
  snapshot.runtime_artifacts.ondrel_version = "v0.9.1";
  snapshot.runtime_artifacts.gateway_validation_present = true;
  return snapshot;
}

class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))), scoped_(clock_) {
    cloud_.set_prototype_access_key(access_key_);
    config_.api_base_url = cloud_.base_url();
    config_.prototype_access_key = access_key_;
    config_.bridge_state_path = dir_ / "runtime" / "cloud-bridge-state.json";
    config_.request_timeout = std::chrono::seconds(5);
  }
  ~RegistrationTest() override {
    testing::assert_no_secrets(all_logs_.text(), {{"access key", access_key_},
                                                  {"scripted claim token", "claim-planted-7"},
                                                  {"undecodable claim token", "claim-planted-secret"}});
  }

  CloudRegistrationPayload payload(std::vector<health::InterfaceAddressEntry> entries) {
    auto built = build_registration_payload(fixed_bootstrap(), std::nullopt, CloudBridgeState{}, fixed_snapshot(),
                                            fixed_network(std::move(entries)));
    EXPECT_TRUE(built);
    return *built;
  }

  std::string url() const { return config_.api_base_url + "/api/v1/devices/register"; }

  testing::LogCapture all_logs_;
  foundation::ManualClock clock_;
  foundation::ScopedClock scoped_;
  const std::string access_key_ = "proto-access-key-planted-91";
  FakeCloud cloud_;
  testing::TempDir dir_;
  foundation::CloudSyncConfig config_;
};

TEST_F(RegistrationTest, BodyIsByteExactForAFixedDevice) {
  auto answer = post_register_device(config_, payload({v4("wlan0", "10.0.0.9"), v4("eth0", "192.168.1.20")}));
  ASSERT_TRUE(answer) << answer.error().message;
  auto request = cloud_.requests_on(kRegisterRoute).at(0);
  EXPECT_EQ(request.body,
            R"({"serialNumber":"SN-001","deviceName":"velk-kitchen","site":"On-device runtime",)"
            R"("firmwareVersion":"0.1.0","ondrelVersion":"v0.9.1","modelProvider":"unknown","gatewayCount":1,)"
            R"("localAddress":"192.168.1.20","networkAddresses":[{"interfaceName":"eth0","kind":"ethernet",)"
            R"("address":"192.168.1.20"},{"interfaceName":"wlan0","kind":"wifi","address":"10.0.0.9"}]})");
  std::vector<std::string> names;
  for (const auto& name : request.header_names()) {
    if (name == "Accept" || name == "Content-Type" || name.starts_with("X-Velk") || name == "User-Agent") {
      names.push_back(name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Type", "X-Velk-Prototype-Access", "User-Agent"}));
  EXPECT_EQ(request.header("X-Velk-Prototype-Access"), access_key_);
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "velk-daemon/0.1.0");
}

TEST_F(RegistrationTest, WithoutAddressesSiteAndLocalAddressStayAndTheListIsLeftOut) {
  auto p = payload({});
  ASSERT_TRUE(post_register_device(config_, p));
  EXPECT_EQ(cloud_.requests_on(kRegisterRoute).at(0).body,
            R"({"serialNumber":"SN-001","deviceName":"velk-kitchen","site":"On-device runtime",)"
            R"("firmwareVersion":"0.1.0","ondrelVersion":"v0.9.1","modelProvider":"unknown","gatewayCount":1,)"
            R"("localAddress":null})");
  p.site.reset();
  ASSERT_TRUE(post_register_device(config_, p));
  EXPECT_NE(cloud_.requests_on(kRegisterRoute).at(1).body.find(R"("site":null,)"), std::string::npos);
}

TEST_F(RegistrationTest, AnAcceptedAnswerIsTakenAsReceived) {
  cloud_.script(std::string(kRegisterRoute),
                FakeCloudResponse::json(201, R"({"deviceId":" dev-9 ","deviceName":"Kitchen","claimCode":"C-1",)"
                                             R"("claimState":"unclaimed","registeredAtIso":"2020-01-01T00:00:00Z",)"
                                             R"("claimToken":"claim-planted-7","credentialExchangePath":"/x/exchange"})"));
  CloudBridgeState state;
  state.last_error = "old";
  state.already_registered = true;
  auto outcome = register_device(config_, state, payload({}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, RegistrationOutcome::Registered);
  CloudBridgeState expected;
  expected.device_id = " dev-9 ";
  expected.device_name = "Kitchen";
  expected.claim_code = "C-1";
  expected.claim_state = "unclaimed";
  expected.claim_token = "claim-planted-7";
  expected.credential_exchange_path = "/x/exchange";
  expected.registered_at_unix = kNow;  // the device's own clock, not the cloud's text
  expected.last_registration_attempt_unix = kNow;
  EXPECT_EQ(state, expected);
  // The caller saves an accepted registration.
  EXPECT_FALSE(std::filesystem::exists(config_.bridge_state_path));

  cloud_.script(std::string(kRegisterRoute),
                FakeCloudResponse::json(201, R"({"deviceId":"d","deviceName":"n","claimCode":"c","claimState":"s",)"
                                             R"("registeredAtIso":"  ","claimToken":"t","credentialExchangePath":"p"})"));
  CloudBridgeState blank;
  ASSERT_TRUE(register_device(config_, blank, payload({})));
  EXPECT_FALSE(blank.registered_at_unix);
}

TEST_F(RegistrationTest, AConflictIsMarkedSavedAndWarnedOnce) {
  cloud_.script(std::string(kRegisterRoute), FakeCloudResponse::json(409, R"({"error":"serial already claimed"})"));
  testing::LogCapture logs;
  CloudBridgeState state;
  state.last_telemetry_attempt_unix = 5;  // an unsaved change of the caller stays out of the file
  auto outcome = register_device(config_, state, payload({}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, RegistrationOutcome::Conflict);
  EXPECT_EQ(
      testing::read_file(config_.bridge_state_path),
      testing::bridge_state_file(
          {.last_registration_attempt_unix = 1700000000,
           .last_error = "Device already registered and claimed — decommission or reset from the velk Cloud dashboard.",
           .already_registered = true}));
  ;
  EXPECT_TRUE(state.already_registered);
  EXPECT_FALSE(state.device_id);
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, foundation::log::Level::Warn);
  EXPECT_EQ(entries[0].target, "velk_daemon");
  EXPECT_TRUE(entries[0].line.ends_with(
      "WARN velk_daemon: device serial is already registered and claimed; stopping registration retries. "
      "Decommission or reset from the dashboard."))
      << entries[0].line;

  // The next sync posts again and warns again.
  cloud_.script(std::string(kRegisterRoute), FakeCloudResponse::json(409, "{}"));
  ASSERT_EQ(register_device(config_, state, payload({})), RegistrationOutcome::Conflict);
  EXPECT_EQ(cloud_.request_count(kRegisterRoute), 2u);
  EXPECT_EQ(logs.count("device serial is already registered and claimed"), 2u);
}

TEST_F(RegistrationTest, OnlyTheStatusMakesAConflict) {
  cloud_.script(std::string(kRegisterRoute), FakeCloudResponse::json(500, "upstream said HTTP 409 Conflict"));
  testing::LogCapture logs;
  CloudBridgeState state;
  auto outcome = register_device(config_, state, payload({}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "cloud request to " + url() + " returned HTTP 500: upstream said HTTP 409 Conflict");
  EXPECT_FALSE(state.already_registered);
  EXPECT_FALSE(std::filesystem::exists(config_.bridge_state_path));
  EXPECT_EQ(logs.count("already registered"), 0u);

  auto direct = post_register_device(config_, payload({}));
  ASSERT_TRUE(direct);  // the fake's own answer
  cloud_.script(std::string(kRegisterRoute), FakeCloudResponse::json(409, "{}"));
  auto conflict = post_register_device(config_, payload({}));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(is_registration_conflict(conflict.error()));
  EXPECT_EQ(conflict.error().message, "cloud request to " + url() + " returned HTTP 409: {}");
}

TEST_F(RegistrationTest, AnUndecodableAnswerNeverShowsItsBody) {
  const std::vector<std::string> bodies = {
      R"({"deviceId":"d","deviceName":"n","claimCode":"c","claimState":"s","registeredAtIso":"i",)"
      R"("credentialExchangePath":"p","claimToken":null,"x":"claim-planted-secret"})",
      R"("claim-planted-secret")",
      R"({"deviceId":"d","claimToken":"claim-planted-secret")",
  };
  testing::LogCapture logs;
  for (const auto& body : bodies) {
    cloud_.script(std::string(kRegisterRoute), FakeCloudResponse::json(200, body));
    CloudBridgeState state;
    auto outcome = register_device(config_, state, payload({}));
    ASSERT_FALSE(outcome) << body;
    const std::string text = outcome.error().to_string();
    EXPECT_TRUE(text.starts_with("failed to decode cloud response from " + url() + " (HTTP 200): strict error: "))
        << text;
    EXPECT_TRUE(text.ends_with("; body[:200]: <redacted>")) << text;
    testing::assert_no_secrets(text, {"claim-planted-secret"});
    EXPECT_FALSE(std::filesystem::exists(config_.bridge_state_path));
  }
  CloudBridgeState accepted;
  ASSERT_TRUE(register_device(config_, accepted, payload({})));  // the fake's own answer
  ASSERT_TRUE(accepted.claim_token);
  testing::assert_no_secrets(logs.text(), {{"issued claim token", *accepted.claim_token}});
  testing::assert_no_secrets(logs.text(), {{"access key", access_key_}, {"claim token", "claim-planted-secret"}});
}

TEST_F(RegistrationTest, AWrongAccessKeyIsAnErrorThatNeverShowsTheKey) {
  config_.prototype_access_key = "proto-access-key-wrong-44";
  CloudBridgeState state;
  auto outcome = register_device(config_, state, payload({}));
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().to_string().find("returned HTTP 401"), std::string::npos);
  testing::assert_no_secrets(outcome.error().to_string(),
                             {{"access key", access_key_}, {"wrong key", config_.prototype_access_key}});
}

}  // namespace
}  // namespace velk::daemon::cloud
