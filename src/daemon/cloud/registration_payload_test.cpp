#include "daemon/cloud/registration_payload.h"

#include <gtest/gtest.h>

#include "daemon/foundation/system_root.h"
#include "testing/temp_dir.h"

namespace velk::daemon::cloud {
namespace {

health::NetworkStack no_network() {
  health::NetworkStack stack;
  stack.interface_addresses = []() -> foundation::Result<std::vector<health::InterfaceAddressEntry>> {
    return foundation::fail_message("no interfaces");
  };
  stack.udp_source_address = [] { return std::optional<std::array<std::uint8_t, 4>>{}; };
  return stack;
}

struct SerialCase {
  std::string name;
  std::optional<std::string> serial;
  std::optional<std::string> mac;
  std::optional<std::string> machine_id;  // none: no file
  std::optional<std::string> expected;
};

TEST(RegistrationPayload, SerialFallsBackToMacThenMachineId) {
  const std::vector<SerialCase> cases = {
      {.name = "trimmed serial", .serial = "  SN 42 \t", .mac = "aa:bb", .machine_id = "0123456789abcdef",
       .expected = "SN 42"},
      {.name = "blank serial uses the MAC", .serial = " \n", .mac = " a1:b2:c3:d4:e5:f6 ",
       .machine_id = "0123456789abcdef", .expected = "MAC-A1B2C3D4E5F6"},
      {.name = "machine id", .mac = "   ", .machine_id = "4f2a9c1e0b7d46e8a3c5f1e2d3c4b5a6\n",
       .expected = "DUVO-4F2A9C1E0B7D"},
      {.name = "machine id of exactly 12", .machine_id = " abcdefabcdef ", .expected = "DUVO-ABCDEFABCDEF"},
      {.name = "short machine id", .machine_id = "abcdefabcde\n"},
      {.name = "no machine id"},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    const foundation::ScopedSystemRoot system_root(root.path());
    if (c.machine_id) root.write("etc/machine-id", *c.machine_id);
    common::DeviceIdentity identity;
    identity.serial_number = c.serial;
    identity.primary_mac = c.mac;
    EXPECT_EQ(registration_serial_number(identity), c.expected) << c.name;
  }
}

TEST(RegistrationPayload, WithoutASerialTheSyncFails) {
  testing::TempDir root;
  const foundation::ScopedSystemRoot system_root(root.path());
  auto payload = build_registration_payload(common::BootstrapState{}, std::nullopt, CloudBridgeState{},
                                            health::RuntimeHealthSnapshot{}, no_network());
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().to_string(), "cloud registration requires a serial number or primary MAC in bootstrap state");
}

TEST(RegistrationPayload, PlanAndSnapshotFillTheRuntimeFields) {
  common::BootstrapState bootstrap;
  bootstrap.device.hostname = "host-1";
  bootstrap.device.serial_number = "SN";
  bootstrap.wifi.ip_address = "10.9.8.7";
  health::RuntimeHealthSnapshot snapshot;
  snapshot.runtime_artifacts.provider_kind = "ollama";
  snapshot.runtime_artifacts.gateway_validation_present = false;

  // No plan, no runtime version, no validation record.
  auto bare = build_registration_payload(bootstrap, std::nullopt, CloudBridgeState{}, health::RuntimeHealthSnapshot{},
                                         no_network());
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (CloudRegistrationPayload{"SN", "host-1", "On-device runtime", "0.1.0", "unknown", "unknown", 0,
                                             "10.9.8.7", {}}));

  // The snapshot's provider stands in for a plan without one; the plan counts enabled gateways.
  provisioner::InstallPlan plan;
  plan.device_name = "  Planned  ";
  plan.gateways = {{.id = "a", .enabled = true, .kind = "telegram"},
                   {.id = "b", .kind = "slack"},
                   {.id = "c", .enabled = true, .kind = "web"}};
  auto planned = build_registration_payload(bootstrap, plan, CloudBridgeState{}, snapshot, no_network());
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->device_name, "Planned");
  EXPECT_EQ(planned->model_provider, "ollama");
  EXPECT_EQ(planned->gateway_count, 2);

  plan.llm_provider = provisioner::LlmProviderPlan{"openai", {}};
  snapshot.runtime_artifacts.gateway_validation_present = true;
  auto with_provider = build_registration_payload(bootstrap, plan, CloudBridgeState{}, snapshot, no_network());
  ASSERT_TRUE(with_provider);
  EXPECT_EQ(with_provider->model_provider, "openai");
  EXPECT_EQ(with_provider->gateway_count, 2);  // the plan's count, not the validation record

  auto validated = build_registration_payload(bootstrap, std::nullopt, CloudBridgeState{}, snapshot, no_network());
  ASSERT_TRUE(validated);
  EXPECT_EQ(validated->gateway_count, 1);
}

}  // namespace
}  // namespace velk::daemon::cloud
