#include "daemon/health/network_addresses.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::health {
namespace {

using Family = InterfaceAddressEntry::Family;

// Any routable address serves: connecting a UDP socket only selects the route.
constexpr std::array<std::uint8_t, 4> kPublicProbeAddress{1, 1, 1, 1};
constexpr std::uint16_t kPublicProbePort = 80;

bool ipv4_counts(const InterfaceAddressEntry& e) { return e.bytes[0] != 127; }

bool ipv6_counts(const InterfaceAddressEntry& e) {
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (e.bytes == kLoopback) return false;
  const bool link_local = e.bytes[0] == 0xfe && (e.bytes[1] & 0xc0) == 0x80;
  return !link_local;
}

std::string address_text(const InterfaceAddressEntry& e) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = e.family == Family::Ipv4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, e.bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

std::string ipv4_text(const std::array<std::uint8_t, 4>& bytes) {
  InterfaceAddressEntry e;
  e.family = Family::Ipv4;
  std::copy(bytes.begin(), bytes.end(), e.bytes.begin());
  return address_text(e);
}

struct InterfaceRow {
  std::string kind;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
};

int kind_rank(std::string_view kind) {
  if (kind == "ethernet") return 0;
  if (kind == "wifi") return 1;
  return 2;
}

std::optional<std::string> default_route_address(const std::string& interface, const NetworkStack& network) {
  auto entries = network.interface_addresses();
  if (!entries) return std::nullopt;
  std::optional<std::string> ipv6;
  for (const auto& e : *entries) {
    if (!e.name || e.family == Family::None) continue;
    if (foundation::decode_utf8_lossy(*e.name) != interface) continue;
    if (e.family == Family::Ipv4 && ipv4_counts(e)) return address_text(e);
    if (e.family == Family::Ipv6 && !ipv6 && ipv6_counts(e)) ipv6 = address_text(e);
  }
  return ipv6;
}

}  // namespace

NetworkStack::NetworkStack()
    : interface_addresses(system_interface_addresses), udp_source_address(system_udp_source_address) {}

foundation::Result<std::vector<InterfaceAddressEntry>> system_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return foundation::fail(foundation::DaemonError::io(errno));
  std::vector<InterfaceAddressEntry> entries;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddressEntry e;
    if (it->ifa_name != nullptr) e.name = std::string(it->ifa_name);
    if (it->ifa_addr != nullptr) {
      switch (it->ifa_addr->sa_family) {
        case AF_INET: {
          e.family = Family::Ipv4;
          const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
          std::memcpy(e.bytes.data(), &in->sin_addr, 4);
          break;
        }
        case AF_INET6: {
          e.family = Family::Ipv6;
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
          std::memcpy(e.bytes.data(), &in6->sin6_addr, 16);
          break;
        }
        default:
          e.family = Family::Other;
      }
    }
    entries.push_back(std::move(e));
  }
  freeifaddrs(list);
  return entries;
}

std::optional<std::array<std::uint8_t, 4>> system_udp_source_address() {
  foundation::FileDescriptor socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kPublicProbePort);
  std::memcpy(&target.sin_addr, kPublicProbeAddress.data(), 4);
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &local.sin_addr, 4);
  return bytes;
}

std::optional<std::string_view> interface_kind(std::string_view name) {
  if (name.starts_with("eth") || name.starts_with("en")) return "ethernet";
  if (name.starts_with("wl")) return "wifi";
  return std::nullopt;
}

foundation::Result<std::vector<DeviceNetworkAddress>> read_interface_addresses(const NetworkStack& network) {
  const std::vector<InterfaceAddressEntry> entries = VELK_TRY(network.interface_addresses());
  std::map<std::string, InterfaceRow> rows;  // byte order of the names
  for (const auto& e : entries) {
    if (!e.name || e.family == Family::None) continue;
    std::string name = foundation::decode_utf8_lossy(*e.name);
    const auto kind = interface_kind(name);
    if (!kind) continue;
    auto& row = rows.try_emplace(std::move(name), InterfaceRow{std::string(*kind), {}, {}}).first->second;
    if (e.family == Family::Ipv4 && !row.ipv4 && ipv4_counts(e)) row.ipv4 = address_text(e);
    if (e.family == Family::Ipv6 && !row.ipv6 && ipv6_counts(e)) row.ipv6 = address_text(e);
  }
  std::vector<DeviceNetworkAddress> list;
  for (auto& [name, row] : rows) {
    auto address = row.ipv4 ? row.ipv4 : row.ipv6;
    if (!address) continue;
    list.push_back(DeviceNetworkAddress{name, row.kind, std::move(*address)});
  }
  std::stable_sort(list.begin(), list.end(), [](const DeviceNetworkAddress& a, const DeviceNetworkAddress& b) {
    return kind_rank(a.kind) < kind_rank(b.kind);
  });
  return list;
}

std::vector<DeviceNetworkAddress> current_network_addresses(const NetworkStack& network) {
  auto list = read_interface_addresses(network);
  if (!list) return {};
  return std::move(*list);
}

std::optional<std::string> current_local_address(const common::BootstrapState& bootstrap,
                                                 const RuntimeHealthSnapshot& snapshot, const NetworkStack& network) {
  if (const auto& interface = snapshot.network.default_route_interface) {
    if (auto address = default_route_address(*interface, network)) return address;
  }
  if (auto source = network.udp_source_address(); source && (*source)[0] != 127) return ipv4_text(*source);
  return bootstrap.wifi.ip_address;
}

}  // namespace velk::daemon::health
