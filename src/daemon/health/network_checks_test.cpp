#include "daemon/health/network_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/foundation/system_root.h"
#include "daemon/health/tcp_probe.h"
#include "testing/refused_thread_starts.h"
#include "testing/temp_dir.h"

namespace velk::daemon::health {
namespace {

using common::ProvisioningStage;

constexpr std::string_view kHeader = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";

std::string route(std::string_view iface, std::string_view dest, std::string_view flags, std::string_view metric) {
  return std::string(iface) + "\t" + std::string(dest) + "\t0101A8C0\t" + std::string(flags) + "\t0\t0\t" +
         std::string(metric) + "\t00000000\t0\t0\t0\n";
}

TEST(ParseDefaultRouteInterface, ChoosesUpRouteWithLowestMetric) {
  struct Case {
    std::string name;
    std::string table;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"lower metric wins, later line", std::string(kHeader) + route("wlan0", "00000000", "0003", "600") +
                                            route("eth0", "00000000", "0003", "100"),
       "eth0"},
      {"lower metric wins, earlier line", std::string(kHeader) + route("eth0", "00000000", "0003", "100") +
                                              route("wlan0", "00000000", "0003", "600"),
       "eth0"},
      {"equal metrics: earlier line", std::string(kHeader) + route("wlan0", "00000000", "0003", "5") +
                                          route("eth0", "00000000", "0003", "5"),
       "wlan0"},
      {"route not up", std::string(kHeader) + route("eth0", "00000000", "0000", "1"), std::nullopt},
      {"flags upper-case hex with plus", std::string(kHeader) + route("eth0", "00000000", "+000B", "1"), "eth0"},
      {"flags not hex", std::string(kHeader) + route("eth0", "00000000", "0x03", "1"), std::nullopt},
      {"bad metric counts as the largest", std::string(kHeader) + route("wlan0", "00000000", "0003", "abc") +
                                               route("eth0", "00000000", "0003", "4294967294"),
       "eth0"},
      {"not a default route", std::string(kHeader) + route("eth0", "0001A8C0", "0001", "0"), std::nullopt},
      {"fewer than 7 columns", std::string(kHeader) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\n", std::nullopt},
      {"header only", std::string(kHeader), std::nullopt},
      {"a default route in the header line is skipped", route("eth0", "00000000", "0003", "1"), std::nullopt},
      {"carriage returns", std::string(kHeader) + "eth1\t00000000\tx\t0001\t0\t0\t7\r\n", "eth1"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_default_route_interface(c.table), c.expected) << c.name;
}

TEST(ReadLinkState, FromSysFixture) {
  testing::TempDir dir;
  dir.write("sys/class/net/eth0/operstate", "  up \n");
  dir.mkdir("sys/class/net/eth1/operstate");  // a folder where the file belongs
  const foundation::ScopedSystemRoot root(dir.path());
  EXPECT_EQ(read_link_state("eth0").value(), std::optional<std::string>("up"));
  EXPECT_EQ(read_link_state("wlan0").value(), std::optional<std::string>());
  const auto broken = read_link_state("eth1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), foundation::DaemonError::Kind::Io);
  EXPECT_NE(broken.error().detail().find("Is a directory"), std::string::npos) << broken.error().to_string();
}

TEST(NetworkWarnings, JudgedOnlyOnceSetupHasGoneFarEnough) {
  const BootstrapRuntimeSnapshot complete{true, ProvisioningStage::Idle, true, 1};
  const BootstrapRuntimeSnapshot connected{true, ProvisioningStage::Connected, false, 1};
  const BootstrapRuntimeSnapshot connecting{true, ProvisioningStage::Connecting, false, 1};
  const BootstrapRuntimeSnapshot missing{};
  const std::optional<std::string> none;
  const std::optional<std::string> target = "10.0.0.1:443";
  const std::optional<NetworkReachability> failed = NetworkReachability{false, "TCP connect failed: x"};
  const std::optional<NetworkReachability> passed = NetworkReachability{true, "TCP connect succeeded."};
  struct Case {
    std::string name;
    BootstrapRuntimeSnapshot bootstrap;
    std::optional<std::string> iface, link;
    std::optional<NetworkReachability> reach;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {.name = "all three",
       .bootstrap = complete,
       .iface = none,
       .link = "down",
       .reach = failed,
       .expected = {"default route is unavailable.",
                    "default route interface reported 'down' instead of an active link state.",
                    "network reachability probe to 10.0.0.1:443 failed."}},
      {.name = "connected stage judges too", .bootstrap = connected, .iface = "eth0", .link = "dormant",
       .reach = passed, .expected = {"default route interface reported 'dormant' instead of an active link state."}},
      {.name = "unknown and up are fine", .bootstrap = complete, .iface = "eth0", .link = "unknown", .reach = passed},
      {.name = "Up is not up", .bootstrap = complete, .iface = "eth0", .link = "Up",
       .expected = {"default route interface reported 'Up' instead of an active link state."}},
      {.name = "absent link state raises nothing", .bootstrap = complete, .iface = "eth0", .link = none},
      {.name = "setup incomplete and still connecting", .bootstrap = connecting, .iface = none, .link = "down",
       .reach = failed},
      {.name = "no bootstrap state", .bootstrap = missing, .iface = none, .link = "down", .reach = failed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(network_warnings(c.bootstrap, c.iface, c.link, c.reach ? target : none, c.reach), c.expected) << c.name;
}

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(TcpProbe, LoopbackListenerAndClosedPort) {
  std::string closed_target;
  {
    Listener listener;
    const NetworkReachability ok = probe_tcp_target(listener.target(), std::chrono::seconds(3));
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.detail, "TCP connect succeeded.");
    closed_target = listener.target();
  }
  const NetworkReachability refused = probe_tcp_target(closed_target, std::chrono::seconds(3));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.detail, "TCP connect failed: Connection refused (os error 111)");
}

TEST(TcpProbe, TargetWithoutPortFailsAtOnce) {
  for (std::string target : {"127.0.0.1", "localhost:", "localhost:http", "[::1]"}) {
    const NetworkReachability r = probe_tcp_target(target, std::chrono::seconds(3));
    EXPECT_FALSE(r.ok) << target;
    EXPECT_EQ(r.detail.rfind("TCP connect failed: ", 0), 0u) << r.detail;
  }
}

TEST(TcpProbe, SilentPeerTimesOutAndZeroMeansOneSecond) {
  // A listener whose accept queue is full drops further connection requests unanswered.
  Listener listener(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  const NetworkReachability r = probe_tcp_target(listener.target(), std::chrono::seconds(0));
  for (int fd : fillers) ::close(fd);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "TCP connect timed out after 1s.");
}

// At a task limit a name has no thread to be looked up on: the probe says so and the caller (the
// tick) goes on. An address written out needs no lookup and is probed as ever.
TEST(TcpProbe, WithoutAThreadToBeHadANameFailsAndAnAddressIsProbed) {
  Listener listener;
  struct Case {
    std::string target;
    bool ok;
    std::string detail;
  };
  const Case cases[] = {
      {listener.target(), true, "TCP connect succeeded."},
      {"localhost:" + std::to_string(listener.port), false,
       "TCP connect failed: failed to lookup address information: no thread for the lookup: "},
  };
  for (const auto& c : cases) {
    NetworkReachability r;
    EXPECT_EQ(velk::testing::with_thread_starts_refused([&] { r = probe_tcp_target(c.target, std::chrono::seconds(3)); }),
              "")
        << c.target;
    EXPECT_EQ(r.ok, c.ok) << c.target;
    EXPECT_EQ(r.detail.substr(0, c.detail.size()), c.detail) << c.target << ": " << r.detail;
  }
}

TEST(CollectNetworkSnapshot, ReadsFixturesAndProbes) {
  testing::TempDir dir;
  dir.write("proc/net/route", std::string(kHeader) + route("wlan0", "00000000", "0003", "600"));
  dir.write("sys/class/net/wlan0/operstate", "down\n");
  const foundation::ScopedSystemRoot root(dir.path());
  Listener listener;
  foundation::RuntimeDaemonConfig config;
  config.network_probe_target = listener.target();
  const BootstrapRuntimeSnapshot complete{true, ProvisioningStage::Connected, true, 1};

  const NetworkSnapshot n = collect_network_snapshot(config, complete);
  EXPECT_EQ(n.default_route_interface, "wlan0");
  EXPECT_EQ(n.link_state, "down");
  EXPECT_EQ(n.probe_target, listener.target());
  EXPECT_EQ(n.reachability, (NetworkReachability{true, "TCP connect succeeded."}));
  EXPECT_EQ(n.warnings,
            (std::vector<std::string>{"default route interface reported 'down' instead of an active link state."}));

  config.network_probe_target.reset();
  std::filesystem::remove(dir / "proc/net/route");
  const NetworkSnapshot bare = collect_network_snapshot(config, complete);
  EXPECT_EQ(bare, (NetworkSnapshot{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   {"default route is unavailable."}}));
}

}  // namespace
}  // namespace velk::daemon::health
