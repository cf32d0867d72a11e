#pragma once
// How the device can be reached on its local network: one address per Ethernet and Wi-Fi
// interface, and one address for the device as a whole.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/bootstrap_state.h"
#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/health/health_records.h"

namespace velk::daemon::health {

// One reachable address; sent at registration and in telemetry.
struct DeviceNetworkAddress {
  std::string interface_name;
  std::string kind;  // "ethernet" or "wifi"
  std::string address;
  bool operator==(const DeviceNetworkAddress&) const = default;
};

// One entry of the system's interface address list, as getifaddrs reports it.
struct InterfaceAddressEntry {
  enum class Family { None, Ipv4, Ipv6, Other };
  std::optional<std::string> name;  // raw bytes of the interface name
  Family family = Family::None;     // None: the entry carries no address
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four

  bool operator==(const InterfaceAddressEntry&) const = default;
};

// Where the live network stack is read. Tests replace both with fixed answers.
struct NetworkStack {
  // The interface address list in the system's order, or the enumeration's error (`Io`).
  std::function<foundation::Result<std::vector<InterfaceAddressEntry>>()> interface_addresses;
  // The local IPv4 address a UDP socket bound to 0.0.0.0:0 gets once connected (nothing sent)
  // to a public address; none when the socket cannot be opened, connected or asked.
  std::function<std::optional<std::array<std::uint8_t, 4>>()> udp_source_address;

  NetworkStack();  // the real system calls
};

foundation::Result<std::vector<InterfaceAddressEntry>> system_interface_addresses();
std::optional<std::array<std::uint8_t, 4>> system_udp_source_address();

// "ethernet" for names beginning "eth" or "en", "wifi" for "wl", none for any other name.
std::optional<std::string_view> interface_kind(std::string_view name);

// The sorted list (ethernet, then wifi, each by name in byte order), or the enumeration's error.
foundation::Result<std::vector<DeviceNetworkAddress>> read_interface_addresses(const NetworkStack& network = {});

// The same list; empty when the interfaces cannot be enumerated.
std::vector<DeviceNetworkAddress> current_network_addresses(const NetworkStack& network = {});

// The default-route interface's address, else the UDP source address, else the Wi-Fi address
// recorded in the bootstrap state (unchecked); none when none yields one.
std::optional<std::string> current_local_address(const common::BootstrapState& bootstrap,
                                                 const RuntimeHealthSnapshot& snapshot,
                                                 const NetworkStack& network = {});

}  // namespace velk::daemon::health

template <>
struct velk::common::json::Record<velk::daemon::health::DeviceNetworkAddress> {
  using R = velk::daemon::health::DeviceNetworkAddress;
  static constexpr std::string_view name = "DeviceNetworkAddress";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("interfaceName", &R::interface_name), required("kind", &R::kind),
                      required("address", &R::address)};
  }
};
