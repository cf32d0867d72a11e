#include "daemon/health/network_addresses.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace velk::daemon::health {
namespace {

using Entry = InterfaceAddressEntry;
using Family = InterfaceAddressEntry::Family;

Entry v4(std::string name, const char* text) {
  Entry e{std::move(name), Family::Ipv4, {}};
  EXPECT_EQ(inet_pton(AF_INET, text, e.bytes.data()), 1) << text;
  return e;
}

Entry v6(std::string name, const char* text) {
  Entry e{std::move(name), Family::Ipv6, {}};
  EXPECT_EQ(inet_pton(AF_INET6, text, e.bytes.data()), 1) << text;
  return e;
}

Entry link_layer(std::string name) { return Entry{std::move(name), Family::Other, {}}; }
Entry no_address(std::string name) { return Entry{std::move(name), Family::None, {}}; }

// A stack that answers from fixed entries and counts the UDP probes.
struct FixedNetwork {
  std::optional<std::vector<Entry>> entries;  // none: the enumeration fails
  std::optional<std::array<std::uint8_t, 4>> udp_source;
  int udp_probes = 0;

  NetworkStack stack() {
    NetworkStack s;
    s.interface_addresses = [this]() -> foundation::Result<std::vector<Entry>> {
      if (!entries) return foundation::fail(foundation::DaemonError::io(EPERM));
      return *entries;
    };
    s.udp_source_address = [this] {
      ++udp_probes;
      return udp_source;
    };
    return s;
  }
};

std::vector<std::string> listed(const std::vector<DeviceNetworkAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.interface_name + " " + a.kind + " " + a.address);
  return out;
}

struct ListCase {
  std::string name;
  std::vector<Entry> entries;
  std::vector<std::string> expected;
};

TEST(NetworkAddresses, ListsOneAddressPerEthernetAndWifiInterface) {
  const std::vector<ListCase> cases = {
      {"ipv4 preferred over ipv6, ethernet first",
       {v4("wlan0", "10.0.0.7"), v6("eth0", "2001:db8::5"), v4("eth0", "192.168.1.2")},
       {"eth0 ethernet 192.168.1.2", "wlan0 wifi 10.0.0.7"}},
      {"kinds then names in byte order",
       {v4("wlan1", "10.0.0.1"), v4("eth1", "10.0.0.2"), v4("wlan0", "10.0.0.3"), v4("enp2s0", "10.0.0.4")},
       {"enp2s0 ethernet 10.0.0.4", "eth1 ethernet 10.0.0.2", "wlan0 wifi 10.0.0.3", "wlan1 wifi 10.0.0.1"}},
      {"link-local ipv6 alone is not listed", {v6("eth0", "fe80::1"), v6("eth0", "febf::1")}, {}},
      {"global ipv6 alone is listed in compressed lower case",
       {v6("eth0", "fe80::1"), v6("eth0", "2001:DB8:0:0:1:0:0:1")},
       {"eth0 ethernet 2001:db8::1:0:0:1"}},
      {"unique-local ipv6 counts, fec0 is not link-local", {v6("wlp2s0", "fec0::1")}, {"wlp2s0 wifi fec0::1"}},
      {"169.254 counts", {v4("eth0", "169.254.3.4")}, {"eth0 ethernet 169.254.3.4"}},
      {"first ipv4 wins", {v4("eth0", "10.1.1.1"), v4("eth0", "10.2.2.2")}, {"eth0 ethernet 10.1.1.1"}},
      {"loopback addresses never count",
       {v4("eth0", "127.0.1.1"), v6("eth0", "::1"), v6("eth0", "2001:db8::9")},
       {"eth0 ethernet 2001:db8::9"}},
      {"other names are never listed",
       {v4("lo", "10.0.0.1"), v4("docker0", "172.17.0.1"), v4("usb0", "10.0.0.2"), v4("e", "10.0.0.3"),
        v4("w", "10.0.0.4"), v4("Eth0", "10.0.0.5"), v4("en", "10.0.0.6"), v4("wl", "10.0.0.7")},
       {"en ethernet 10.0.0.6", "wl wifi 10.0.0.7"}},
      {"entries without name or address and link-layer entries are skipped",
       {Entry{std::nullopt, Family::Ipv4, {10, 0, 0, 1}}, no_address("eth0"), link_layer("eth1"),
        v4("eth1", "10.0.0.9")},
       {"eth1 ethernet 10.0.0.9"}},
      {"the same address on two interfaces is listed twice",
       {v4("eth0", "10.0.0.1"), v4("wlan0", "10.0.0.1")},
       {"eth0 ethernet 10.0.0.1", "wlan0 wifi 10.0.0.1"}},
      {"a name that is a prefix of another comes first", {v4("eth01", "10.0.0.2"), v4("eth0", "10.0.0.1")},
       {"eth0 ethernet 10.0.0.1", "eth01 ethernet 10.0.0.2"}},
      {"invalid UTF-8 in a name is replaced", {v4(std::string("eth\xff"), "10.0.0.1")},
       {"eth\xEF\xBF\xBD ethernet 10.0.0.1"}},
  };
  for (const auto& c : cases) {
    FixedNetwork network{c.entries, std::nullopt};
    EXPECT_EQ(listed(current_network_addresses(network.stack())), c.expected) << c.name;
  }
}

TEST(NetworkAddresses, EnumerationFailureGivesAnEmptyListOrTheError) {
  FixedNetwork network;
  EXPECT_TRUE(current_network_addresses(network.stack()).empty());
  auto read = read_interface_addresses(network.stack());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "I/O error: Operation not permitted (os error 1)");
}

common::BootstrapState bootstrap_with_wifi(std::optional<std::string> ip) {
  common::BootstrapState state;
  state.wifi.ip_address = std::move(ip);
  return state;
}

RuntimeHealthSnapshot snapshot_with_route(std::optional<std::string> interface) {
  RuntimeHealthSnapshot snapshot;
  snapshot.network.default_route_interface = std::move(interface);
  return snapshot;
}

struct LocalCase {
  std::string name;
  std::optional<std::string> route;
  std::optional<std::vector<Entry>> entries;
  std::optional<std::array<std::uint8_t, 4>> udp_source;
  std::optional<std::string> wifi_ip;
  std::optional<std::string> expected;
  int expected_probes;
};

TEST(NetworkAddresses, LocalAddressTriesRouteThenSocketThenBootstrap) {
  const std::vector<LocalCase> cases = {
      {.name = "default route ipv4, no socket", .route = "eth0",
       .entries = std::vector{v4("wlan0", "10.9.9.9"), v4("eth0", "192.168.1.5")},
       .udp_source = std::array<std::uint8_t, 4>{10, 0, 0, 1}, .wifi_ip = "10.1.1.1", .expected = "192.168.1.5",
       .expected_probes = 0},
      {.name = "route interface without a listed kind still serves", .route = "wwan0",
       .entries = std::vector{v4("wwan0", "100.64.1.2")}, .expected = "100.64.1.2", .expected_probes = 0},
      {.name = "only a global ipv6 on the route", .route = "eth0",
       .entries = std::vector{v6("eth0", "fe80::2"), v6("eth0", "2001:db8::2")}, .expected = "2001:db8::2",
       .expected_probes = 0},
      {.name = "ipv4 after ipv6 wins", .route = "eth0",
       .entries = std::vector{v6("eth0", "2001:db8::2"), v4("eth0", "10.4.4.4")}, .expected = "10.4.4.4",
       .expected_probes = 0},
      {.name = "route interface with only loopback-like addresses falls to the socket", .route = "eth0",
       .entries = std::vector{v4("eth0", "127.0.0.2"), v6("eth0", "fe80::1")},
       .udp_source = std::array<std::uint8_t, 4>{192, 168, 0, 3}, .expected = "192.168.0.3", .expected_probes = 1},
      {.name = "no route: the socket's source address", .entries = std::vector{v4("eth0", "10.0.0.1")},
       .udp_source = std::array<std::uint8_t, 4>{192, 168, 0, 3}, .wifi_ip = "10.1.1.1", .expected = "192.168.0.3",
       .expected_probes = 1},
      {.name = "enumeration fails: the socket", .route = "eth0", .udp_source = std::array<std::uint8_t, 4>{10, 2, 3, 4},
       .expected = "10.2.3.4", .expected_probes = 1},
      {.name = "no route at all: stale wifi address", .entries = std::vector<Entry>{}, .wifi_ip = "10.1.1.1",
       .expected = "10.1.1.1", .expected_probes = 1},
      {.name = "socket on loopback: wifi address", .entries = std::vector<Entry>{},
       .udp_source = std::array<std::uint8_t, 4>{127, 0, 0, 1}, .wifi_ip = "10.1.1.1", .expected = "10.1.1.1",
       .expected_probes = 1},
      {.name = "nothing anywhere", .entries = std::vector<Entry>{}, .expected_probes = 1},
  };
  for (const auto& c : cases) {
    FixedNetwork network{c.entries, c.udp_source};
    EXPECT_EQ(current_local_address(bootstrap_with_wifi(c.wifi_ip), snapshot_with_route(c.route), network.stack()),
              c.expected)
        << c.name;
    EXPECT_EQ(network.udp_probes, c.expected_probes) << c.name;
  }
}

// Each interface's IPv4 addresses as the kernel's older interface (SIOCGIFCONF) lists them,
// independently of getifaddrs.
std::map<std::string, std::set<std::string>> kernel_ipv4_addresses() {
  std::map<std::string, std::set<std::string>> out;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  std::vector<ifreq> requests(512);
  ifconf conf{};
  conf.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
  conf.ifc_req = requests.data();
  const int rc = ::ioctl(fd, SIOCGIFCONF, &conf);
  ::close(fd);
  if (rc != 0) return out;
  for (std::size_t i = 0; i < static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq); ++i) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&requests[i].ifr_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    out[std::string(requests[i].ifr_name, strnlen(requests[i].ifr_name, IFNAMSIZ))].insert(text);
  }
  return out;
}

bool counts(const std::set<std::string>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) { return !a.starts_with("127."); });
}

TEST(NetworkAddresses, RealStackListsWhatTheKernelReports) {
  const auto kernel = kernel_ipv4_addresses();
  if (kernel.empty()) GTEST_SKIP() << "the kernel lists no IPv4 address on this host";

  // Every address the kernel knows comes through the enumeration under its interface.
  auto raw = system_interface_addresses();
  ASSERT_TRUE(raw) << raw.error().to_string();
  for (const auto& [name, addresses] : kernel) {
    for (const auto& address : addresses) {
      Entry expected = v4(name, address.c_str());
      EXPECT_NE(std::find(raw->begin(), raw->end(), expected), raw->end()) << name << " " << address;
    }
  }

  // The list holds each Ethernet and Wi-Fi interface with a usable IPv4 address, with one of
  // them, and nothing of another kind.
  auto listed = read_interface_addresses();
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::set<std::string> listed_names;
  for (const auto& entry : *listed) {
    listed_names.insert(entry.interface_name);
    EXPECT_EQ(interface_kind(entry.interface_name), std::optional<std::string_view>(entry.kind)) << entry.interface_name;
    EXPECT_TRUE(entry.kind == "ethernet" || entry.kind == "wifi") << entry.kind;
    const auto it = kernel.find(entry.interface_name);
    if (it != kernel.end() && counts(it->second)) {
      EXPECT_TRUE(it->second.contains(entry.address)) << entry.interface_name << " " << entry.address;
    } else {
      EXPECT_NE(entry.address.find(':'), std::string::npos) << entry.address;  // IPv6 only
    }
  }
  for (const auto& [name, addresses] : kernel) {
    if (interface_kind(name) && counts(addresses)) {
      EXPECT_TRUE(listed_names.contains(name)) << name;
    }
  }

  // The route's source address, when there is one, is an address of this machine.
  if (const auto source = system_udp_source_address()) {
    char text[INET_ADDRSTRLEN] = {};
    ASSERT_NE(inet_ntop(AF_INET, source->data(), text, sizeof text), nullptr);
    const bool known = std::any_of(kernel.begin(), kernel.end(), [&](const auto& row) { return row.second.contains(text); });
    EXPECT_TRUE(known) << text;
  }
  const auto local = current_local_address(common::BootstrapState{}, RuntimeHealthSnapshot{});
  if (local) {
    EXPECT_FALSE(local->starts_with("127."));
  }
}

}  // namespace
}  // namespace velk::daemon::health
