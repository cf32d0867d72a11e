#pragma once
// The bootstrap record that the onboarding programs write to "bootstrap-state.json". The daemon
// only reads it: for the setup gate, the device identity and the health snapshot.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/device_error.h"
#include "common/json_record.h"

namespace velk::common {

enum class ProvisioningStage { Idle, Receiving, Connecting, Connected, Failed, RetryRequired };

struct DeviceIdentity {
  std::string hostname;
  std::string hardware_model;
  std::optional<std::string> serial_number;
  std::optional<std::string> primary_mac;
  bool supported = false;

  bool operator==(const DeviceIdentity&) const = default;
};

struct WifiState {
  std::optional<std::string> ssid;
  bool hidden = false;
  std::optional<std::string> country;
  std::optional<std::string> ip_address;
  std::optional<std::string> last_error;

  bool operator==(const WifiState&) const = default;
};

struct BootstrapState {
  std::uint16_t version = 0;
  DeviceIdentity device;
  ProvisioningStage provisioning = ProvisioningStage::Idle;
  WifiState wifi;
  bool setup_complete = false;
  std::uint64_t created_at_unix = 0;
  std::uint64_t updated_at_unix = 0;

  bool operator==(const BootstrapState&) const = default;
};

// No file (its metadata cannot be read) gives none; an unreadable file (a directory, text that is
// not UTF-8) gives Io; a record that does not parse gives Json with its line and column.
std::expected<std::optional<BootstrapState>, DeviceError> load_state(const std::filesystem::path& path);

}  // namespace velk::common

namespace velk::common::json {

template <>
struct Enum<common::ProvisioningStage> {
  static constexpr std::array values{
      std::pair{common::ProvisioningStage::Idle, std::string_view{"idle"}},
      std::pair{common::ProvisioningStage::Receiving, std::string_view{"receiving"}},
      std::pair{common::ProvisioningStage::Connecting, std::string_view{"connecting"}},
      std::pair{common::ProvisioningStage::Connected, std::string_view{"connected"}},
      std::pair{common::ProvisioningStage::Failed, std::string_view{"failed"}},
      std::pair{common::ProvisioningStage::RetryRequired, std::string_view{"retry-required"}},
  };
};

template <>
struct Record<common::DeviceIdentity> {
  static constexpr std::string_view name = "DeviceIdentity";
  static constexpr auto fields() {
    using namespace field;
    using T = common::DeviceIdentity;
    return std::tuple{required("hostname", &T::hostname), required("hardware_model", &T::hardware_model),
                      optional("serial_number", &T::serial_number), optional("primary_mac", &T::primary_mac),
                      required("supported", &T::supported)};
  }
};

template <>
struct Record<common::WifiState> {
  static constexpr std::string_view name = "WifiState";
  static constexpr auto fields() {
    using namespace field;
    using T = common::WifiState;
    return std::tuple{optional("ssid", &T::ssid), required("hidden", &T::hidden), optional("country", &T::country),
                      optional("ip_address", &T::ip_address), optional("last_error", &T::last_error)};
  }
};

template <>
struct Record<common::BootstrapState> {
  static constexpr std::string_view name = "BootstrapState";
  static constexpr auto fields() {
    using namespace field;
    using T = common::BootstrapState;
    return std::tuple{required("version", &T::version),
                      required("device", &T::device),
                      required("provisioning", &T::provisioning),
                      required("wifi", &T::wifi),
                      required("setup_complete", &T::setup_complete),
                      required("created_at_unix", &T::created_at_unix),
                      required("updated_at_unix", &T::updated_at_unix)};
  }
};

}  // namespace velk::common::json
