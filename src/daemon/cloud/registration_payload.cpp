#include "daemon/cloud/registration_payload.h"

#include <algorithm>

#include "common/file_reader.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::cloud {
namespace {

constexpr std::size_t kMachineIdChars = 12;

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string> machine_id_serial() {
  auto text = common::read_utf8_file(foundation::system_path("/etc/machine-id"));
  if (!text) return std::nullopt;
  const std::string_view id = foundation::trim_whitespace(*text);
  if (id.size() < kMachineIdChars) return std::nullopt;
  std::size_t end = 0;
  for (std::size_t chars = 0; chars < kMachineIdChars && end < id.size(); ++chars) {
    end += foundation::utf8_char_length(id, end);
  }
  return "DUVO-" + ascii_upper(id.substr(0, end));
}

}  // namespace

std::optional<std::string> registration_serial_number(const common::DeviceIdentity& identity) {
  if (auto serial = foundation::non_blank_trimmed(identity.serial_number)) return serial;
  if (auto mac = foundation::non_blank_trimmed(identity.primary_mac)) {
    std::erase(*mac, ':');
    return "MAC-" + ascii_upper(*mac);
  }
  return machine_id_serial();
}

foundation::Result<CloudRegistrationPayload> build_registration_payload(
    const common::BootstrapState& bootstrap, const std::optional<provisioner::InstallPlan>& plan,
    const CloudBridgeState& state, const health::RuntimeHealthSnapshot& snapshot,
    const health::NetworkStack& network) {
  auto serial = registration_serial_number(bootstrap.device);
  if (!serial) {
    return foundation::fail_message("cloud registration requires a serial number or primary MAC in bootstrap state");
  }
  const auto& artifacts = snapshot.runtime_artifacts;
  CloudRegistrationPayload payload;
  payload.serial_number = std::move(*serial);
  payload.device_name = runtime_device_name(bootstrap.device.hostname, plan, state);
  payload.site = std::string(kRegistrationSite);
  payload.firmware_version = std::string(kRegistrationFirmwareVersion);
  payload.ondrel_version = artifacts.ondrel_version.value_or("unknown");
  if (plan && plan->llm_provider) {
    payload.model_provider = plan->llm_provider->kind;
  } else {
    payload.model_provider = artifacts.provider_kind.value_or("unknown");
  }
  if (plan) {
    payload.gateway_count = static_cast<std::int32_t>(
        std::count_if(plan->gateways.begin(), plan->gateways.end(), [](const auto& g) { return g.enabled; }));
  } else {
    payload.gateway_count = artifacts.gateway_validation_present ? 1 : 0;
  }
  payload.local_address = health::current_local_address(bootstrap, snapshot, network);
  payload.network_addresses = health::current_network_addresses(network);
  return payload;
}

}  // namespace velk::daemon::cloud
