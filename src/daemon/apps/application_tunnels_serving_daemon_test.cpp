// The built velk-daemon's local app servers under load from local accounts: connections that send
// half a request or hold idle, and a huge index page, exhaust neither the daemon's descriptors nor
// another application; and each file of a project is served as it is on disk, straight and
// through the tunnel, with the calls newer than an old kernel or sandbox profile refused.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/clock.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/half_sent_clients.h"
#include "testing/newer_calls.h"
#include "testing/raw_http_client.h"
#include "testing/raw_socket.h"
#include "testing/status_peak.h"
#include "testing/tcp_table.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/static_site.h"

#include "daemon/apps/application_tunnels_daemon_test_support.h"

namespace velk::daemon::apps {
namespace {
using namespace test;

// Whether the server on `port` has read all that the connections from `peers` sent it.
bool read_all_from(const std::vector<std::uint16_t>& peers, std::uint16_t port) {
  const auto rows = testing::tcp_sockets();
  return std::none_of(rows.begin(), rows.end(), [&](const testing::TcpRow& r) {
    return r.local_port == port && r.rx_queue > 0 && std::find(peers.begin(), peers.end(), r.remote_port) != peers.end();
  });
}

// The body of a GET "/" answered within `limit`; none when no whole answer came.
std::optional<std::string> body_within(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::string reply;
  const auto deadline = foundation::WaitClock::now() + limit;
  bool closed = false;
  if (testing::send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    while (!closed && foundation::WaitClock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) closed = true;
      if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto body = reply.find("\r\n\r\n");
  if (!closed || body == std::string::npos) return std::nullopt;
  return reply.substr(body + 4);
}

// A local account holding the local app server's connections: 1,100 clients that each send half a
// request head, against a daemon limited to 1,024 open files. The server keeps at most 128 of
// them and closes the rest at once; the daemon goes on posting telemetry and answering file
// operations; once the held ones reach the 10 s head limit they are dropped, and a new request is
// answered.
TEST_F(ApplicationTunnelsDaemonTest, HalfSentConnectionsNeitherExhaustTheDaemonNorStayForEver) {
  using foundation::WaitClock;
  testing::DaemonProcess daemon;
  daemon.open_file_limit(1024);
  ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
  ASSERT_TRUE(daemon.wait_for_output("bootstrapped published application tunnel after daemon startup", 30s))
      << daemon.stdout_so_far();
  static const std::regex kAddr("started local app server .*local_addr=127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  const std::string out = daemon.stdout_so_far();
  ASSERT_TRUE(std::regex_search(out, m, kAddr)) << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  testing::HalfSentClients clients(port, 1100);
  ASSERT_EQ(clients.opened(), 1100u);
  const auto loaded_at = WaitClock::now();
  EXPECT_TRUE(poll_until([&] { return clients.still_open() <= 128; }, 20s)) << clients.still_open();
  EXPECT_LT(testing::process_descriptors(daemon.pid()).total, 400u);

  const std::size_t telemetry = cloud_.request_count("POST /api/v1/devices/{}/telemetry");
  EXPECT_EQ(list_through_file_bridge(30s), "succeeded");
  EXPECT_TRUE(poll_until([&] { return cloud_.request_count("POST /api/v1/devices/{}/telemetry") > telemetry; }, 30s));

  ASSERT_TRUE(poll_until([&] { return clients.still_open() == 0; }, 40s)) << clients.still_open();
  EXPECT_GE(WaitClock::now() - loaded_at, 9s);  // the time limit, not a refusal, ended the held ones
  const auto reply = testing::raw_http_exchange(port, "GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "served by the daemon");
  const auto run = daemon.stop();
  EXPECT_EQ(run.out.find("Too many open files"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Too many open files"), std::string::npos) << run.err;
}

// An index page of a terabyte (sparse, as any local account can make one) asked for eight times
// at once: the other application's server and its tunnel still answer. Read whole, such pages
// would hold the threads they share for minutes; the waits below are far shorter than that, and
// long enough that a busy host does not decide them. The other application's pages lie in
// frontend/dist/X/browser, which takes a listing: each of its answers needs a blocking thread,
// the threads that reading the huge page would take.
TEST_F(ApplicationTunnelsDaemonTest, AHugeIndexPageHoldsUpNoOtherApplication) {
  dir_.write("home/.velk_data/Projects/demo-2/frontend/dist/site/browser/index.html", "served as demo-2");
  list_applications(2);
  ASSERT_EQ(::truncate((dir_ / "home/.velk_data/Projects/demo/index.html").c_str(), off_t{1} << 40), 0);
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start(daemon));
  const auto ports = local_ports(daemon, 2);
  ASSERT_EQ(ports.size(), 2u) << daemon.stdout_so_far();
  const auto other_session = session_of("app-2");
  ASSERT_TRUE(other_session);

  testing::HalfSentClients huge(ports.at("demo"), 8, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto askers = huge.ports();
  ASSERT_EQ(askers.size(), 8u);
  // The daemon has taken every request for the huge page in before the other application is asked.
  ASSERT_TRUE(poll_until([&] { return read_all_from(askers, ports.at("demo")); }, 30s));
  const auto asked = foundation::WaitClock::now();
  EXPECT_EQ(body_within(ports.at("demo-2"), 20s), "served as demo-2");
  const auto sent = foundation::WaitClock::now();
  ASSERT_TRUE(broker_.send_text(*other_session, request_frame("other-1", "/")));
  EXPECT_TRUE(broker_.wait_for([&](const auto& s) { return responses(s, *other_session).contains("other-1"); }, 20s));
  const auto relayed = foundation::WaitClock::now();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0; };
  std::fprintf(stderr, "the other application answered in %.1f ms, through its tunnel in %.1f ms\n", ms(sent - asked),
               ms(relayed - sent));
  // The huge page is no page: the placeholder is answered.
  EXPECT_EQ(body_within(ports.at("demo"), 20s), std::string(tunnel::placeholder_page()));
}

// Ten applications, each with 128 connections that send half a request and wait, at an open-file
// limit of 1,024: the local servers together keep within their budget, so the file bridge still
// works and nothing runs out of descriptors.
TEST_F(ApplicationTunnelsDaemonTest, HalfSentConnectionsToManyApplicationsLeaveDescriptorsForTheRest) {
  list_applications(10);
  testing::DaemonProcess daemon;
  daemon.open_file_limit(1024);
  ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
  const auto ports = local_ports(daemon, 10);
  ASSERT_EQ(ports.size(), 10u) << daemon.stdout_so_far();
  std::vector<std::unique_ptr<testing::HalfSentClients>> clients;
  for (const auto& [slug, port] : ports) clients.push_back(std::make_unique<testing::HalfSentClients>(port, 128));
  // Counted once the servers have taken every connection in and closed those past their budget
  // of 256: from then on what the daemon holds no longer grows.
  const auto still_open = [&] {
    std::size_t open = 0;
    for (const auto& c : clients) open += c->still_open();
    return open;
  };
  ASSERT_TRUE(poll_until([&] { return still_open() <= 256; }, 60s)) << still_open();
  const auto held = testing::process_descriptors(daemon.pid());
  std::fprintf(stderr, "descriptors under the load: %zu (%zu sockets)\n", held.total, held.sockets);
  EXPECT_LT(held.total, 700u);

  EXPECT_EQ(list_through_file_bridge(30s), "succeeded");
  clients.clear();
  const auto run = daemon.stop();
  EXPECT_EQ(run.out.find("Too many open files"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Too many open files"), std::string::npos) << run.err;
}

// At an open-file limit of 1,024 (a budget of 256 local connections), another account holds 128
// idle connections to A's local server and 128 to B's, opening again at once each one that ends:
// no tunnel request to A, nor to the untouched C, fails for want of a local connection, and C
// still answers a local client of its own.
TEST_F(ApplicationTunnelsDaemonTest, IdleLocalConnectionsHeldByAnotherAccountFailNoTunnelRequest) {
  list_applications(3);
  testing::DaemonProcess daemon;
  daemon.open_file_limit(1024);
  ASSERT_NO_FATAL_FAILURE(start(daemon));
  const auto ports = local_ports(daemon, 3);
  ASSERT_EQ(ports.size(), 3u) << daemon.stdout_so_far();
  const auto a = session_of("app-1");
  const auto c = session_of("app-3");
  ASSERT_TRUE(a && c);

  testing::DaemonProcess holder{fs::path(VELK_TESTING_BIN_DIR) / "connection-holder"};
  holder.args({"--unprivileged", std::to_string(ports.at("demo")) + ":128", std::to_string(ports.at("demo-2")) + ":128"});
  holder.start();
  ASSERT_TRUE(holder.wait_for_output("holding", 30s)) << holder.stderr_so_far();
  // Both servers hold their share and close the holder's connections past it.
  for (const auto& slug : {"demo", "demo-2"}) {
    ASSERT_TRUE(holder.wait_for_output("ended by " + std::to_string(ports.at(slug)), 30s)) << holder.stdout_so_far();
  }

  for (int i = 0; i < 56; ++i) {
    ASSERT_TRUE(broker_.send_text(*a, request_frame("a" + std::to_string(i), "/")));
    ASSERT_TRUE(broker_.send_text(*c, request_frame("c" + std::to_string(i), "/")));
  }
  EXPECT_TRUE(broker_.wait_for(
      [&](const auto& s) { return responses(s, *a).size() == 56 && responses(s, *c).size() == 56; }, 60s));
  const auto sessions = broker_.sessions();
  for (const auto& [session, name] : {std::pair{*a, "A"}, std::pair{*c, "C"}}) {
    std::map<int, int> statuses;
    for (const auto& [id, json] : responses(sessions, session)) ++statuses[json.value("statusCode", 0)];
    EXPECT_EQ(statuses, (std::map<int, int>{{200, 56}})) << "application " << name;
  }
  // Each server keeps an even share of the budget for other clients: C's is left to a client of its own.
  EXPECT_EQ(body_within(ports.at("demo-3"), 5s), "served as demo-3");
  holder.stop();
}

// The daemon run as it is and with every call newer than an old kernel or sandbox profile refused
// (EPERM as an older seccomp profile does, ENOSYS as an older kernel): each file of a project is
// answered as it is on disk, asked of its local server and through its tunnel, "/" by the
// project's index; a read or a look-up that fails is never served as another page.
class RefusedCallsTunnelsDaemonTest : public ApplicationTunnelsDaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedCallsTunnelsDaemonTest, EveryFileIsServedAsItIsOnDiskStraightAndThroughTheTunnel) {
  const fs::path project = dir_ / "home/.velk_data/Projects/demo";
  std::string bytes;
  for (int i = 0; i < 256 * 16; ++i) bytes.push_back(static_cast<char>(i));
  std::string large;  // many reads' worth, of no repeating block size
  for (std::size_t i = 0; large.size() < 3 * 1024 * 1024 + 7; ++i) large += std::to_string(i * 7919) + (i % 13 ? "," : "\n");
  dir_.write("home/.velk_data/Projects/demo/a.js", "console.log('app');\n");
  dir_.write("home/.velk_data/Projects/demo/style.css", "body { margin: 0 }\n");
  dir_.write("home/.velk_data/Projects/demo/assets/bytes.bin", bytes);
  dir_.write("home/.velk_data/Projects/demo/assets/large.txt", large);
  dir_.write("home/.velk_data/Projects/demo/empty.txt", "");
  dir_.write("home/.velk_data/Projects/demo/nested/deep/page.html", "<p>deep</p>");
  const std::pair<std::string, std::string> files[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/a.js", "a.js"},
      {"/style.css", "style.css"},
      {"/assets/bytes.bin", "assets/bytes.bin"},
      {"/assets/large.txt", "assets/large.txt"},
      {"/empty.txt", "empty.txt"},
      {"/nested/deep/page.html", "nested/deep/page.html"},
  };
  broker_.script(testing::BrokerScript{});
  testing::DaemonProcess daemon;
  daemon.launched_through(testing::newer_calls_refused_launcher(GetParam()));
  ASSERT_NO_FATAL_FAILURE(start_published(daemon));
  const auto ports = local_ports(daemon, 1);
  ASSERT_EQ(ports.count("demo"), 1u) << daemon.stdout_so_far();
  const auto session = session_of("app-1");
  ASSERT_TRUE(session) << daemon.stdout_so_far();

  for (std::size_t i = 0; i < std::size(files); ++i) {
    const auto& [target, name] = files[i];
    SCOPED_TRACE(target);
    const std::string on_disk = testing::read_file(project / name);
    const auto straight = testing::raw_http_exchange(ports.at("demo"), "GET", target);
    ASSERT_TRUE(straight) << daemon.stdout_so_far();
    EXPECT_EQ(straight->status, 200);
    EXPECT_TRUE(straight->body == on_disk) << straight->body.size() << " bytes, not the " << on_disk.size() << " on disk";

    const std::string id = "get-" + std::to_string(i);
    ASSERT_TRUE(broker_.send_text(*session, request_frame(id, target)));
    ASSERT_TRUE(broker_.wait_for([&](const auto& s) { return responses(s, *session).contains(id); }, 60s))
        << daemon.stdout_so_far();
    const auto answer = responses(broker_.sessions(), *session).at(id);
    EXPECT_EQ(answer.value("statusCode", 0), 200);
    const std::string relayed = foundation::base64_decode(answer.value("bodyBase64", "")).value_or("not Base64");
    EXPECT_TRUE(relayed == on_disk) << relayed.size() << " bytes, not the " << on_disk.size() << " on disk";
  }
  const std::string out = daemon.stdout_so_far();
  EXPECT_EQ(out.find("tunnel disconnected"), std::string::npos) << "the tunnel flapped:\n" << out;
  daemon.stop();
}

INSTANTIATE_TEST_SUITE_P(NewerCalls, RefusedCallsTunnelsDaemonTest, ::testing::ValuesIn(testing::kNewerCallRefusals),
                         testing::refusal_name);

}  // namespace
}  // namespace velk::daemon::apps
