// The built velk-daemon in loop mode against the fake cloud: after its first sync it publishes
// the applications the cloud lists as active, and after a restart it publishes them again.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/text.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/half_sent_clients.h"
#include "testing/newer_calls.h"
#include "testing/post_gaps.h"
#include "testing/raw_http_client.h"
#include "testing/raw_socket.h"
#include "testing/sanitizer_memory.h"
#include "testing/slow_fuse.h"
#include "testing/status_peak.h"
#include "testing/tcp_table.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/static_site.h"

namespace velk::daemon::apps {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTelemetry = "POST /api/v1/devices/{}/telemetry";
constexpr std::string_view kStatus = "POST /api/v1/devices/{}/jobs/{}/device-status";
// The growth of a plain build's daemon under floods of refusals owed to brokers that read nothing
// (RefusalsOwedToBrokersThatReadNothingStayBounded).
constexpr double kRefusalFloodGrowthMiB = 200;

constexpr std::string_view kBootstrapState = R"({"version": 1,
    "device": {"hostname": "velk-apps", "hardware_model": "test-board", "serial_number": "A-1", "supported": true},
    "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": true,
    "created_at_unix": 1, "updated_at_unix": 2})";

// True once `ready` holds, looked at every 50 ms; false when `limit` passed first.
bool poll_until(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = foundation::WaitClock::now() + limit;
  while (!ready()) {
    if (foundation::WaitClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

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

class ApplicationTunnelsDaemonTest : public ::testing::Test {
 protected:
  ApplicationTunnelsDaemonTest() {
    dir_.write("bootstrap-state.json", kBootstrapState);
    dir_.write("home/.velk_data/Projects/demo/index.html", "served by the daemon");
    cloud::CloudBridgeState state;
    state.device_id = "device-1";
    state.device_credential = cloud_.issue_credential();
    EXPECT_TRUE(cloud::save_cloud_bridge_state(dir_ / "runtime/cloud-bridge-state.json", state));
    cloud_.set_default("GET /api/v1/devices/{}/tunnels",
                       testing::FakeCloudResponse::json(
                           200, R"({"tunnels":[{"tunnelId":"t-1","applicationId":"app-1","publicSlug":"demo",)"
                                R"("visibility":"public","localPort":3000,"projectSlug":"Demo"}]})"));
  }

  void start(testing::DaemonProcess& daemon, std::string tick_seconds = "60") {
    daemon.state_in(dir_.path())
        .env("ONDREL_HOME", (dir_ / "home").string())
        .env("VELK_CLOUD_API_BASE_URL", cloud_.base_url())
        .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud_.prototype_access_key())
        .args({"--state-path", (dir_ / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", tick_seconds});
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();
  }

  // Starts the daemon, ticking every 5 s, against a broker that runs `script`; returns once the
  // tunnel's handshake frame has come in.
  void start_against(testing::DaemonProcess& daemon, testing::BrokerScript script) {
    broker_.script(std::move(script));
    ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
    ASSERT_TRUE(daemon.wait_for_output("bootstrapped published application tunnel after daemon startup", 30s))
        << daemon.stdout_so_far();
    ASSERT_TRUE(broker_.wait_for([](const auto& s) { return !s.empty() && !s[0].frames.empty(); }, 30s));
  }

  // Queues an "unpublish-application" job of app-1, and telemetry answers that announce it.
  void queue_unpublish_job() {
    cloud_.script("POST /api/v1/devices/{}/jobs/claim-next",
                  testing::FakeCloudResponse::json(
                      200, R"({"id":"job-u","deviceId":"device-1","actionKind":"unpublish-application",)"
                           R"("state":"queued","progressPercent":0,"createdAtIso":"a","updatedAtIso":"b",)"
                           R"("summary":"","payload":{"applicationId":"app-1"}})"));
    cloud_.set_default(std::string(kTelemetry),
                       testing::FakeCloudResponse::json(
                           200, R"({"deviceId":"device-1","acceptedAtIso":"2026-01-01T00:00:00Z",)"
                                R"("latestHealth":"healthy","queuedJobCount":1,"queuedTurnCount":0})"));
  }

  // Once the daemon has published, relays "GET /" through its live tunnel session (after `skip`).
  std::string fetch_through_live_session(testing::DaemonProcess& daemon, std::size_t skip) {
    if (!daemon.wait_for_output("bootstrapped published application tunnel after daemon startup", 30s)) {
      return "not published";
    }
    std::size_t live = 0;
    const bool upgraded = broker_.wait_for(
        [&](const auto& sessions) {
          for (std::size_t i = skip; i < sessions.size(); ++i) {
            if (!sessions[i].ended) {
              live = i;
              return true;
            }
          }
          return false;
        },
        30s);
    if (!upgraded) return "no live tunnel";
    const std::string frame =
        R"({"type":"http.request","requestId":"r1","method":"GET","path":"/","query":"","headers":{},"bodyLength":0})";
    if (!broker_.send_text(live, frame)) return "tunnel gone";
    std::string body;
    broker_.wait_for(
        [&](const auto& sessions) {
          for (const auto& text : sessions[live].texts()) {
            auto json = nlohmann::json::parse(text, nullptr, false);
            if (json.is_object() && json.value("type", "") == "http.response") {
              body = foundation::base64_decode(json.value("bodyBase64", "")).value_or("");
              return true;
            }
          }
          return false;
        },
        30s);
    return body;
  }

  // The project folder of "app-{i}".
  static std::string project_slug(int i) { return i == 1 ? "demo" : "demo-" + std::to_string(i); }

  // Writes `name`, of `size` bytes, into the folders of "app-1".. "app-{count}".
  void write_in_projects(int count, const std::string& name, std::size_t size) {
    for (int i = 1; i <= count; ++i) {
      dir_.write("home/.velk_data/Projects/" + project_slug(i) + "/" + name, std::string(size, 'b'));
    }
  }

  // How many lines of the daemon's output so far hold one of `events`.
  static std::size_t logged(testing::DaemonProcess& daemon, std::initializer_list<std::string_view> events) {
    const std::string out = daemon.stdout_so_far();
    std::size_t n = 0;
    for (const std::string_view event : events) {
      for (auto at = out.find(event); at != std::string::npos; at = out.find(event, at + 1)) ++n;
    }
    return n;
  }

  // The daemon's warnings and errors so far, a line each.
  static std::string warnings(testing::DaemonProcess& daemon) {
    std::istringstream out(daemon.stdout_so_far());
    std::string lines;
    for (std::string line; std::getline(out, line);) {
      if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) lines += line + "\n";
    }
    return lines;
  }

  // The cloud lists the applications "app-1".. "app-{count}", served from "demo", "demo-2"..
  void list_applications(int count) {
    std::string items;
    for (int i = 1; i <= count; ++i) {
      const std::string slug = project_slug(i);
      if (!fs::exists(dir_ / "home/.velk_data/Projects" / slug)) {
        dir_.write("home/.velk_data/Projects/" + slug + "/index.html", "served as " + slug);
      }
      items += std::string(i > 1 ? "," : "") + R"({"tunnelId":"t-)" + std::to_string(i) + R"(","applicationId":"app-)" +
               std::to_string(i) + R"(","publicSlug":"p","visibility":"public","localPort":3000,"projectSlug":")" +
               slug + R"("})";
    }
    cloud_.set_default("GET /api/v1/devices/{}/tunnels",
                       testing::FakeCloudResponse::json(200, R"({"tunnels":[)" + items + "]}"));
  }

  // Once `count` applications are published: the port of each local server by its folder's name.
  std::map<std::string, std::uint16_t> local_ports(testing::DaemonProcess& daemon, std::size_t count) {
    static const std::regex kStarted(
        "started local app server .*project_dir=\\S*/([^/ ]+) .*local_addr=127\\.0\\.0\\.1:([0-9]+)");
    std::map<std::string, std::uint16_t> ports;
    for (int i = 0; i < 600; ++i) {
      const std::string out = daemon.stdout_so_far();
      ports.clear();
      for (auto it = std::sregex_iterator(out.begin(), out.end(), kStarted); it != std::sregex_iterator(); ++it) {
        ports[(*it)[1]] = static_cast<std::uint16_t>(std::stoi((*it)[2]));
      }
      std::size_t published = 0;
      for (auto at = out.find("bootstrapped published application tunnel"); at != std::string::npos;
           at = out.find("bootstrapped published application tunnel", at + 1)) {
        ++published;
      }
      if (published >= count && ports.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return ports;
  }

  // The live broker session of `application_id`.
  std::optional<std::size_t> session_of(const std::string& application_id) {
    std::optional<std::size_t> found;
    broker_.wait_for([&](const auto& sessions) {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (!sessions[i].ended && sessions[i].upgrade.target.ends_with("applicationId=" + application_id)) found = i;
      }
      return found.has_value();
    });
    return found;
  }

  static std::string request_frame(const std::string& id, const std::string& path) {
    return R"({"type":"http.request","requestId":")" + id + R"(","method":"GET","path":")" + path +
           R"(","query":"","headers":{},"bodyLength":0})";
  }

  // The "http.response" frames session `index` has received, by request id.
  static std::map<std::string, nlohmann::json> responses(const std::vector<testing::BrokerSession>& sessions,
                                                         std::size_t index) {
    std::map<std::string, nlohmann::json> out;
    if (sessions.size() <= index) return out;
    for (const auto& text : sessions[index].texts()) {
      auto json = nlohmann::json::parse(text, nullptr, false);
      if (json.is_object() && json.value("type", "") == "http.response") out[json.value("requestId", "")] = json;
    }
    return out;
  }

  // Waits for `count` answers on `session` while they come, each within `gap` of the one before:
  // how many came.
  std::size_t answers_while_they_come(std::size_t session, std::size_t count, std::chrono::seconds gap) {
    std::size_t came = responses(broker_.sessions(), session).size();
    while (came < count &&
           broker_.wait_for([&](const auto& s) { return responses(s, session).size() > came; }, gap)) {
      came = responses(broker_.sessions(), session).size();
    }
    return came;
  }

  // Each answer is recorded as its frame without the body.
  void condense_answer_bodies() {
    broker_.condense_texts([](std::string_view text) {
      const auto body = text.find(R"(,"bodyBase64")");
      return body == std::string_view::npos ? std::string(text) : std::string(text.substr(0, body)) + "}";
    });
  }

  // Starts the daemon and waits until its first tunnel is up and has sent its first frame.
  void start_published(testing::DaemonProcess& daemon) {
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    ASSERT_TRUE(daemon.wait_for_output("bootstrapped published application tunnel after daemon startup", 30s))
        << daemon.stdout_so_far();
    ASSERT_TRUE(broker_.wait_for([](const auto& s) { return !s.empty() && !s[0].frames.empty(); }, 30s));
  }

  // Has the file bridge list the test's folder; the completion's state, "none" when none came in `limit`.
  std::string list_through_file_bridge(std::chrono::seconds limit) {
    testing::script_file_operation(cloud_, testing::list_folder_operation("l-1", dir_.path().string()));
    const auto deadline = foundation::WaitClock::now() + limit;
    while (cloud_.request_count(testing::kFileOperationCompleteRoute) == 0) {
      if (foundation::WaitClock::now() >= deadline) return "none";
      std::this_thread::sleep_for(100ms);
    }
    const auto done = nlohmann::json::parse(cloud_.requests_on(testing::kFileOperationCompleteRoute)[0].body);
    return done.value("state", "");
  }

  testing::TempDir dir_{"velk-apps-daemon"};
  testing::FakeCloud cloud_;
  testing::FakeTunnelBroker& broker_ = cloud_.tunnel_broker();
};

TEST_F(ApplicationTunnelsDaemonTest, PublishesListedApplicationsAfterEachStart) {
  {
    testing::DaemonProcess daemon;
    ASSERT_NO_FATAL_FAILURE(start(daemon));
    EXPECT_EQ(fetch_through_live_session(daemon, 0), "served by the daemon") << daemon.stdout_so_far();
    const auto run = daemon.stop();
    EXPECT_NE(run.out.find("bootstrapped published application tunnel after daemon startup"), std::string::npos)
        << run.out;
  }
  const std::size_t before = broker_.session_count();
  EXPECT_TRUE(broker_.wait_for([](const auto& sessions) {
    for (const auto& s : sessions) {
      if (!s.ended) return false;
    }
    return true;
  }));
  testing::DaemonProcess again;
  ASSERT_NO_FATAL_FAILURE(start(again));
  EXPECT_EQ(fetch_through_live_session(again, before), "served by the daemon") << again.stdout_so_far();
  ASSERT_FALSE(cloud_.requests_on("GET /api/v1/devices/{}/tunnels").empty());
  EXPECT_EQ(cloud_.requests_on("GET /api/v1/devices/{}/tunnels")[0].signature_valid, true);
}

// A broker that stops reading in the middle of large answers holds the tunnel's writes up for
// good; the loop still posts telemetry on every tick, and an "unpublish-application" job still
// completes, within the few seconds a tunnel's end is given.
TEST_F(ApplicationTunnelsDaemonTest, ABrokerThatStopsReadingHoldsUpNeitherTheLoopNorAnUnpublishJob) {
  dir_.write("home/.velk_data/Projects/demo/big.bin", std::string(8 * 1024 * 1024, 'b'));
  testing::BrokerScript stalled;
  stalled.read_limit = 256 * 1024;
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start_against(daemon, stalled));
  // Four answers of 11 MB in Base64, far more than the socket buffers between take.
  for (int i = 0; i < 4; ++i) {
    const std::string frame = R"({"type":"http.request","requestId":"big)" + std::to_string(i) +
                              R"(","method":"GET","path":"/big.bin","query":"","headers":{},"bodyLength":0})";
    ASSERT_TRUE(broker_.send_text(0, frame));
  }
  ASSERT_TRUE(broker_.wait_for([](const auto& s) { return s[0].reading_stopped; }, 60s)) << daemon.stdout_so_far();
  // The tunnel's writes hang: its socket holds bytes that the broker's shut window keeps back.
  ASSERT_TRUE(poll_until([&] { return testing::window_shut_toward(cloud_.port()); }, 60s)) << daemon.stdout_so_far();

  queue_unpublish_job();
  const auto reported = [&] { return !cloud_.requests_on(std::string(kStatus)).empty(); };
  for (int i = 0; i < 600 && !reported(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(reported()) << daemon.stdout_so_far();
  const auto report = nlohmann::json::parse(cloud_.requests_on(std::string(kStatus))[0].body);
  EXPECT_EQ(report.value("state", ""), "succeeded") << report.dump();
  EXPECT_NE(report.value("summary", "").find("Application 'app-1' tunnel stopped on"), std::string::npos)
      << report.dump();

  const std::size_t posted = cloud_.request_count(std::string(kTelemetry));
  for (int i = 0; i < 300 && cloud_.request_count(std::string(kTelemetry)) < posted + 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(cloud_.request_count(std::string(kTelemetry)), posted + 2) << daemon.stdout_so_far();
  EXPECT_TRUE(broker_.wait_for([](const auto& s) { return s[0].ended; }));
}

// A broker that reads slowly but steadily (128 KB/s, so that over loopback's 64 KiB segments each
// look of the tunnel's end sees progress) with three answers of 8 MiB queued: an
// "unpublish-application" job still returns within a few seconds and the loop goes on posting
// telemetry; what is queued drains in the background, and the old tunnel's connection is reset
// at the end's 10 s limit, although it never stopped moving.
TEST_F(ApplicationTunnelsDaemonTest, ABrokerThatReadsSlowlyButSteadilyHoldsUpNeitherTheLoopNorAnUnpublishJob) {
  using foundation::WaitClock;
  dir_.write("home/.velk_data/Projects/demo/big.bin", std::string(8 * 1024 * 1024, 'b'));
  testing::BrokerScript slow;
  slow.read_rate = 128 * 1024;
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start_against(daemon, slow));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(broker_.send_text(0, request_frame("big" + std::to_string(i), "/big.bin")));
  ASSERT_TRUE(daemon.wait_for_output("proxied tunnel request to local app", 30s)) << daemon.stdout_so_far();
  // The broker takes the answers at its pace: half a second of it, beyond the tunnel's own frames.
  ASSERT_TRUE(broker_.wait_for([](const auto& s) { return s[0].bytes_read >= 64 * 1024; }, 60s))
      << daemon.stdout_so_far();

  queue_unpublish_job();
  ASSERT_TRUE(daemon.wait_for_output("shutting down published application", 30s)) << daemon.stdout_so_far();
  const auto began = WaitClock::now();
  const std::size_t telemetry = cloud_.request_count(std::string(kTelemetry));
  const bool unpublished = daemon.wait_for_output("application unpublished", 60s);
  const auto returned = WaitClock::now();
  const bool reset = broker_.wait_for([](const auto& s) { return s[0].ended; }, 60s);
  const auto ended = WaitClock::now();
  const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::fprintf(stderr, "unpublish took %lld ms; the old tunnel's connection ended after %lld ms\n", ms(returned - began),
               ms(ended - began));
  ASSERT_TRUE(unpublished) << daemon.stdout_so_far();
  // About 2 s, and the 10 s limit, with room for a loaded machine.
  EXPECT_LT(returned - began, 6s);
  EXPECT_TRUE(reset);
  EXPECT_LT(ended - began, 20s);

  const auto reported = [&] { return !cloud_.requests_on(std::string(kStatus)).empty(); };
  for (int i = 0; i < 300 && !reported(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(reported()) << daemon.stdout_so_far();
  const auto report = nlohmann::json::parse(cloud_.requests_on(std::string(kStatus))[0].body);
  EXPECT_EQ(report.value("state", ""), "succeeded") << report.dump();
  // Two more ticks within three of their 5 s: the loop was never held.
  for (int i = 0; i < 300 && cloud_.request_count(std::string(kTelemetry)) < telemetry + 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(cloud_.request_count(std::string(kTelemetry)), telemetry + 2) << daemon.stdout_so_far();
  EXPECT_LT(WaitClock::now() - began, 30s);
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

// 300 requests at once for a file at the relay cap while the broker reads nothing: what the
// tunnel holds of the answers stays bounded, and the daemon's memory with it.
TEST_F(ApplicationTunnelsDaemonTest, ManyLargeAnswersToABrokerThatDoesNotReadStayBounded) {
  dir_.write("home/.velk_data/Projects/demo/big.bin", std::string(8'000'000, 'b'));
  testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  broker_.script(stalled);
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start(daemon));
  ASSERT_TRUE(daemon.wait_for_output("bootstrapped published application tunnel after daemon startup", 30s))
      << daemon.stdout_so_far();
  ASSERT_TRUE(broker_.wait_for([](const auto& s) { return !s.empty() && !s[0].frames.empty(); }, 30s));
  const double before = testing::process_status_kib(daemon.pid(), "VmRSS");
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(broker_.send_text(0, request_frame("big" + std::to_string(i), "/big.bin")));
  double peak = before;
  for (int i = 0; i < 80; ++i) {
    peak = std::max(peak, testing::process_status_kib(daemon.pid(), "VmRSS"));
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "daemon VmRSS %.0f KiB before, peak %.0f KiB under the load\n", before, peak);
  EXPECT_LT(peak - before, 256.0 * 1024 * testing::kSanitizerMemoryScale + testing::kSanitizerMemoryKib);
}

// The same load with the broker reading slowly: every request is answered, none refused by the
// local server's cap on its connections.
TEST_F(ApplicationTunnelsDaemonTest, ManyAnswersToASlowBrokerAllArrive) {
  dir_.write("home/.velk_data/Projects/demo/mid.bin", std::string(1024 * 1024, 'm'));
  testing::BrokerScript slow;
  slow.read_rate = 64 * 1024 * 1024;
  broker_.script(slow);
  condense_answer_bodies();
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start_published(daemon));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(broker_.send_text(0, request_frame("mid" + std::to_string(i), "/mid.bin")));
  // The answers come at the pace the host gives the daemon and the broker (some 300 MB of frames):
  // waited for while they still come; answers stopping short of all fails.
  EXPECT_EQ(answers_while_they_come(0, 300, 30s), 300u);
  std::map<int, int> statuses;
  for (const auto& [id, json] : responses(broker_.sessions(), 0)) ++statuses[json.value("statusCode", 0)];
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 300}}));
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

// Large requests that come in behind a stalled broker, their size in the part the case names.
struct LargeRequests {
  const char* name;
  int count;
  std::string (*frame)(const std::string& id);
};

class LargeRequestsDaemonTest : public ApplicationTunnelsDaemonTest,
                                public ::testing::WithParamInterface<LargeRequests> {};

// While the broker reads nothing, 80 GETs of 8 MB fill the tunnel's forwarding places, and large
// requests come in behind them (by their body, a header or the query): what the tunnel holds of
// the requests stays bounded, and the daemon's memory with it. Once the broker reads again, every
// request is answered exactly once.
TEST_P(LargeRequestsDaemonTest, BehindAStalledBrokerStayBoundedAndAreEachAnsweredOnce) {
  const LargeRequests& c = GetParam();
  dir_.write("home/.velk_data/Projects/demo/big.bin", std::string(8'000'000, 'b'));
  testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  stalled.stall_for = 20s;
  broker_.script(stalled);
  condense_answer_bodies();
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start_published(daemon));

  testing::StatusPeak rss(daemon.pid(), "VmRSS");
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(broker_.send_text(0, request_frame("get" + std::to_string(i), "/big.bin"))) << daemon.stdout_so_far();
  }
  for (int i = 0; i < c.count; ++i) {
    ASSERT_TRUE(broker_.send_text(0, c.frame("large" + std::to_string(i)))) << daemon.stdout_so_far();
  }
  const std::size_t total = 80 + static_cast<std::size_t>(c.count);
  // Waited for while answers still come (the host's pace decides how fast: a sanitizer build streams
  // 640 MB of frames slowly); a minute with none, past the broker's stall, fails.
  EXPECT_EQ(answers_while_they_come(0, total, 60s), total) << daemon.stdout_so_far();
  rss.stop();
  const double before = rss.before();
  const double peak = rss.peak();
  std::fprintf(stderr, "%s: daemon VmRSS %.0f KiB before, peak %.0f KiB under the load\n", c.name, before, peak);
  EXPECT_LT(peak - before, 256.0 * 1024 * testing::kSanitizerMemoryScale + testing::kSanitizerMemoryKib);

  std::map<std::string, int> answers;
  std::map<int, int> statuses;
  for (const auto& text : broker_.sessions()[0].texts()) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || json.value("type", "") != "http.response") continue;
    ++answers[json.value("requestId", "")];
    ++statuses[json.value("statusCode", 0)];
  }
  EXPECT_EQ(answers.size(), total);
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
  std::string shown;
  for (const auto& [status, count] : statuses) shown += std::to_string(status) + ":" + std::to_string(count) + " ";
  std::fprintf(stderr, "statuses %s\n", shown.c_str());
}

constexpr std::size_t k40MiB = 40 * 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Cases, LargeRequestsDaemonTest,
    ::testing::Values(
        LargeRequests{"PostsOf40MiB", 20,
                      [](const std::string& id) {
                        static const std::string body = foundation::base64_encode(std::string(k40MiB, 'p'));
                        return R"({"type":"http.request","requestId":")" + id +
                               R"(","method":"POST","path":"/upload","query":"","headers":{},"bodyBase64":")" + body +
                               R"(","bodyLength":0})";
                      }},
        LargeRequests{"GetsWithA40MiBHeader", 12,
                      [](const std::string& id) {
                        return R"({"type":"http.request","requestId":")" + id +
                               R"(","method":"GET","path":"/","query":"","headers":{"x-large":[")" +
                               std::string(k40MiB, 'h') + R"("]},"bodyLength":0})";
                      }},
        LargeRequests{"GetsWithA40MiBQuery", 12,
                      [](const std::string& id) {
                        return R"({"type":"http.request","requestId":")" + id +
                               R"(","method":"GET","path":"/","query":"q=)" + std::string(k40MiB, 'y') +
                               R"(","headers":{},"bodyLength":0})";
                      }}),
    [](const ::testing::TestParamInfo<LargeRequests>& info) { return std::string(info.param.name); });

// Four applications whose brokers read (next to) nothing, each sent 80 GETs of 1 MB (their places and
// streams held) and then 50,000 small GETs, which the tunnels hold (the room's parts) or refuse at
// once as they read on. What the tunnels owe is a record of each refusal's id and a few bytes, so
// every request of the floods is read (a refusal a built frame, the reading stopped after some
// 35,000 a tunnel) while the daemon's growth stays within its bound (106 MiB measured), and a quiet
// application is still answered. Once one of the brokers reads, every request it sent is answered
// once.
TEST_F(ApplicationTunnelsDaemonTest, RefusalsOwedToBrokersThatReadNothingStayBounded) {
  constexpr int kFlooded = 4;
  constexpr int kSmall = 50'000;
  list_applications(kFlooded + 1);
  write_in_projects(kFlooded, "big.bin", 1'000'000);
  testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  // A sanitizer build reads the floods for longer than the tunnels' send limit (60 s), which ends a
  // tunnel whose broker took nothing of a write for that long: the brokers take 128 KiB every 20 s,
  // a few thousand of the 200,000 frames owed, so that the floods are read whatever the build's pace.
  stalled.trickle_every = 20s;
  broker_.set_default_script(stalled);
  condense_answer_bodies();
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
  ASSERT_EQ(local_ports(daemon, kFlooded + 1).size(), static_cast<std::size_t>(kFlooded + 1)) << daemon.stdout_so_far();
  std::vector<std::size_t> flooded;
  for (int i = 1; i <= kFlooded; ++i) {
    const auto session = session_of("app-" + std::to_string(i));
    ASSERT_TRUE(session) << i;
    flooded.push_back(*session);
  }
  const auto quiet = session_of("app-" + std::to_string(kFlooded + 1));
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(broker_.resume_reading(*quiet));

  testing::StatusPeak rss(daemon.pid(), "RssAnon");
  std::atomic<int> floods_sent{0};
  std::atomic<std::size_t> frames_sent{0};
  std::vector<std::thread> senders;
  for (const std::size_t session : flooded) {
    senders.emplace_back([&, session] {
      for (int n = 0; n < 80 + kSmall; ++n) {
        const std::string frame = n < 80 ? request_frame("big" + std::to_string(n), "/big.bin")
                                         : request_frame("s" + std::to_string(n - 80), "/index.html");
        if (!broker_.send_text(session, frame)) return;
        ++frames_sent;
      }
      ++floods_sent;
    });
  }
  // A failed assertion below ends the test with the senders stopped, not the process: those a held
  // reading blocks end with the daemon's connections.
  struct JoinAtEnd {
    std::vector<std::thread>& senders;
    testing::DaemonProcess& daemon;
    ~JoinAtEnd() {
      daemon.stop();
      for (auto& sender : senders) {
        if (sender.joinable()) sender.join();
      }
    }
  } join_at_end{senders, daemon};
  // While the floods go (until sent, or until the tunnels' reading holds them: for 15 s no frame
  // sent and nothing more taken from the brokers' sockets, as a sender blocked in a full socket
  // wakes only once much of it drained), the quiet application is asked each half second.
  int asked = 0;
  std::size_t sent_before = 0;
  std::size_t unsent_before = SIZE_MAX;
  auto last_progress = foundation::WaitClock::now();
  while (floods_sent < kFlooded && foundation::WaitClock::now() - last_progress < 15s) {
    const std::string id = "quiet" + std::to_string(asked++);
    ASSERT_TRUE(broker_.send_text(*quiet, request_frame(id, "/")));
    EXPECT_TRUE(broker_.wait_for([&](const auto& s) { return responses(s, *quiet).contains(id); }, 30s)) << id;
    std::size_t unsent = 0;
    for (const std::size_t session : flooded) unsent += broker_.unsent(session).value_or(0);
    if (frames_sent.load() != sent_before || unsent < unsent_before) last_progress = foundation::WaitClock::now();
    sent_before = frames_sent.load();
    unsent_before = unsent;
    std::this_thread::sleep_for(500ms);
  }
  rss.stop();
  const double before = rss.before();
  const double growth_mib = (rss.peak() - before) / 1024;
  std::fprintf(stderr,
               "daemon RssAnon %.0f KiB before, growth %.1f MiB under the floods, %.1f MiB at their end (%d of %d "
               "sent, %zu frames)\n",
               before, growth_mib, (testing::process_status_kib(daemon.pid(), "RssAnon") - before) / 1024,
               floods_sent.load(), kFlooded, frames_sent.load());
  EXPECT_LT(growth_mib, kRefusalFloodGrowthMiB * testing::kSanitizerMemoryScale + testing::kSanitizerMemoryKib / 1024);
  EXPECT_EQ(floods_sent.load(), kFlooded) << "the reading stopped after " << frames_sent.load() << " requests; "
                                          << warnings(daemon);

  // Counted cheaply while they come, then read once.
  ASSERT_TRUE(broker_.resume_reading(flooded[0]));
  std::size_t looked = 0;
  std::size_t answers = 0;
  broker_.wait_for(
      [&](const auto& s) {
        const auto& frames = s[flooded[0]].frames;
        for (; looked < frames.size(); ++looked) answers += frames[looked].payload.starts_with(R"({"type":"http.response")");
        return answers >= static_cast<std::size_t>(kSmall + 80);
      },
      300s);
  std::map<std::string, int> answered;
  for (const auto& text : broker_.sessions()[flooded[0]].texts()) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_object() && json.value("type", "") == "http.response") ++answered[json.value("requestId", "")];
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kSmall + 80));
  EXPECT_EQ(std::count_if(answered.begin(), answered.end(), [](const auto& a) { return a.second != 1; }), 0);
}

// A broker that takes every tunnel's connection and never answers its upgrade (a load balancer with
// no broker behind it), for 4 and for 8 listed applications: their connects wait together, apart
// from the tick, so telemetry goes on being posted while every upgrade is held; once the broker
// answers, each application is published by its next connect.
class HeldUpgradesDaemonTest : public ApplicationTunnelsDaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(HeldUpgradesDaemonTest, HoldNoTickAndEachApplicationIsPublishedOnceTheBrokerAnswers) {
  const int count = GetParam();
  list_applications(count);
  broker_.set_default_script(testing::BrokerScript{.upgrade_status = 0});
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
  const auto posts = [&] { return cloud_.request_count(std::string(kTelemetry)); };
  ASSERT_TRUE(poll_until([&] { return posts() > 0 && broker_.session_count() > 0; }, 60s)) << daemon.stdout_so_far();
  testing::PostGaps gaps(cloud_, std::string(kTelemetry));
  const std::string held = std::to_string(count) + " applications whose upgrades are held (tick 5 s)";
  if (const auto hold = testing::figures_hold()) {
    std::this_thread::sleep_for(*hold);
    gaps.print(held);
    GTEST_SKIP() << "figures only";
  }
  const std::size_t posted = posts();
  EXPECT_TRUE(poll_until([&] { return posts() >= posted + 3; }, 90s)) << daemon.stdout_so_far();
  EXPECT_EQ(logged(daemon, {"bootstrapped published application tunnel"}), 0u);
  gaps.print(held);

  broker_.set_default_script(testing::BrokerScript{});
  EXPECT_TRUE(poll_until(
      [&] { return logged(daemon, {"bootstrapped published application tunnel"}) >= static_cast<std::size_t>(count); },
      90s))
      << daemon.stdout_so_far();
  EXPECT_EQ(logged(daemon, {"bootstrapped published application tunnel after daemon startup"}),
            static_cast<std::size_t>(count));
  daemon.stop();
}

INSTANTIATE_TEST_SUITE_P(Applications, HeldUpgradesDaemonTest, ::testing::Values(4, 8));

// The same broker, with 4 and with 8 "publish-application" jobs queued: each job waits for its
// connect on the jobs' own loop, so telemetry goes on being posted while the first one is held and
// the others wait behind it; once the broker answers, the jobs after it publish and report.
// Held for VELK_FIGURES_HOLD_SECONDS, the longest gap between two posts is printed.
class HeldUpgradeJobsDaemonTest : public ApplicationTunnelsDaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(HeldUpgradeJobsDaemonTest, HoldNoTickAndTheJobsPublishOnceTheBrokerAnswers) {
  const int count = GetParam();
  cloud_.set_default("GET /api/v1/devices/{}/tunnels", testing::FakeCloudResponse::json(200, R"({"tunnels":[]})"));
  write_in_projects(count, "index.html", 16);
  for (int i = 1; i <= count; ++i) {
    const std::string id = std::to_string(i);
    cloud_.script("POST /api/v1/devices/{}/jobs/claim-next",
                  testing::FakeCloudResponse::json(
                      200, R"({"id":"job-)" + id + R"(","deviceId":"device-1","actionKind":"publish-application",)"
                           R"("state":"queued","progressPercent":0,"createdAtIso":"a","updatedAtIso":"b","summary":"",)"
                           R"("payload":{"applicationId":"app-)" + id + R"(","tunnelId":"t-)" + id +
                           R"(","publicSlug":"p","localPort":3000,"projectSlug":")" + project_slug(i) + R"("}})"));
  }
  broker_.set_default_script(testing::BrokerScript{.upgrade_status = 0});
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
  const auto posts = [&] { return cloud_.request_count(std::string(kTelemetry)); };
  const auto reports = [&] { return cloud_.requests_on(std::string(kStatus)).size(); };
  ASSERT_TRUE(poll_until([&] { return broker_.session_count() > 0; }, 60s)) << daemon.stdout_so_far();
  testing::PostGaps gaps(cloud_, std::string(kTelemetry));
  const std::string held = std::to_string(count) + " publish jobs whose upgrades are held (tick 5 s)";
  if (const auto hold = testing::figures_hold()) {
    std::this_thread::sleep_for(*hold);
    gaps.print(held);
    GTEST_SKIP() << "figures only";
  }
  const std::size_t posted = posts();
  ASSERT_TRUE(poll_until([&] { return posts() >= posted + 2; }, 90s)) << daemon.stdout_so_far();
  // Posted while the jobs were still waiting: none of them held the tick.
  EXPECT_LT(reports(), static_cast<std::size_t>(count)) << daemon.stdout_so_far();
  gaps.print(held);

  broker_.set_default_script(testing::BrokerScript{});
  ASSERT_TRUE(poll_until([&] { return reports() >= static_cast<std::size_t>(count); }, 120s)) << daemon.stdout_so_far();
  const auto last = nlohmann::json::parse(cloud_.requests_on(std::string(kStatus)).back().body);
  EXPECT_EQ(last.value("state", ""), "succeeded") << last.dump();
  daemon.stop();
}

INSTANTIATE_TEST_SUITE_P(Jobs, HeldUpgradeJobsDaemonTest, ::testing::Values(4, 8));

// The threads of process `pid` named `name` now, by their ids.
std::set<std::string> thread_ids_named(int pid, const std::string& name) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ids.insert(task.path().filename().string());
  }
  return ids;
}

// A file system over the projects folder holds the look at a listed application's folder. The
// application is handed over once however many syncs come, and an unpublish or a delete of it
// meanwhile (the cloud lists it no more) withdraws it: once the file system answers, no broker
// session starts and nothing is published.
TEST_F(ApplicationTunnelsDaemonTest, AnUnpublishOrADeleteWhileTheLookIsHeldWithdrawsThePublish) {
  const fs::path projects = dir_ / "home/.velk_data/Projects";
  const struct {
    std::string id, kind, summary;
  } cases[] = {
      {"job-u", "unpublish-application", "Application 'app-1' had no active tunnel on velk-apps; cloud state cleared."},
      {"job-d", "delete-application",
       foundation::truncate_text("Delete app failed on velk-apps: the file system at " + projects.string() +
                                     " did not answer within 3 s",
                                 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    cloud_.set_default("GET /api/v1/devices/{}/tunnels",
                       testing::FakeCloudResponse::json(
                           200, R"({"tunnels":[{"tunnelId":"t-1","applicationId":"app-1","publicSlug":"p",)"
                                R"("visibility":"public","localPort":3000,"projectSlug":"x"}]})"));
    testing::DaemonProcess daemon;
    testing::SlowFuse held(projects, "lookup");
    ASSERT_TRUE(held.mounted()) << held.output();
    ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
    ASSERT_TRUE(held.wait_for_held(1)) << held.output() << daemon.stdout_so_far();
    const auto posts = [&] { return cloud_.request_count(std::string(kTelemetry)); };
    const std::size_t posted = posts();
    ASSERT_TRUE(poll_until([&] { return posts() >= posted + 2; }, 60s)) << daemon.stdout_so_far();
    // One look, on one thread: an application underway is not handed over again.
    EXPECT_EQ(thread_ids_named(daemon.pid(), "velk-republish").size(), 1u) << "handed over again while its look was held";

    cloud_.set_default("GET /api/v1/devices/{}/tunnels", testing::FakeCloudResponse::json(200, R"({"tunnels":[]})"));
    cloud_.script("POST /api/v1/devices/{}/jobs/claim-next",
                  testing::FakeCloudResponse::json(
                      200, R"({"id":")" + c.id + R"(","deviceId":"device-1","actionKind":")" + c.kind +
                               R"(","state":"queued","progressPercent":0,"createdAtIso":"a","updatedAtIso":"b",)"
                               R"("summary":"","payload":{"applicationId":"app-1","projectSlug":"x"}})"));
    const auto report = [&]() -> std::optional<nlohmann::json> {
      for (const auto& request : cloud_.requests_on(std::string(kStatus))) {
        if (request.route_values.size() == 2 && request.route_values[1] == c.id) return nlohmann::json::parse(request.body);
      }
      return std::nullopt;
    };
    ASSERT_TRUE(poll_until([&] { return report().has_value(); }, 60s)) << daemon.stdout_so_far();
    EXPECT_EQ(report()->value("summary", ""), c.summary);

    ASSERT_TRUE(held.release());
    EXPECT_TRUE(poll_until(
        [&] {
          return logged(daemon, {"the application was unpublished meanwhile", "bootstrapped published application tunnel",
                                 "failed to bootstrap published application tunnel"}) > 0;
        },
        60s))
        << daemon.stdout_so_far();
    EXPECT_EQ(logged(daemon, {"bootstrapped published application tunnel"}), 0u) << daemon.stdout_so_far();
    EXPECT_EQ(broker_.session_count(), 0u);
    daemon.stop();
  }
}

// A live application is deleted while a file system over the projects folder holds the removal's
// first unlink for four syncs, and the cloud lists the application until the delete is reported.
// The delete owns it until then: no sync publishes the half-removed folder again, none whose
// listing predates the report brings it back afterwards, and no tunnel of it is live once the
// delete has reported.
TEST_F(ApplicationTunnelsDaemonTest, ADeletedApplicationIsNotPublishedAgainWhileItsRemovalIsHeldNorAfter) {
  const fs::path projects = dir_ / "home/.velk_data/Projects";
  testing::SlowFuse held(projects, "unlink");
  ASSERT_TRUE(held.mounted()) << held.output();
  auto reported = std::make_shared<std::atomic<bool>>(false);
  cloud_.set_default("GET /api/v1/devices/{}/tunnels",
                     testing::FakeCloudResponse::json(
                         200, R"({"tunnels":[{"tunnelId":"t-1","applicationId":"app-1","publicSlug":"p",)"
                              R"("visibility":"public","localPort":3000,"projectSlug":"x"}]})"));
  cloud_.answer_when("GET /api/v1/devices/{}/tunnels",
                     [reported](const testing::FakeCloudRequest&) -> std::optional<testing::FakeCloudResponse> {
                       if (!*reported) return std::nullopt;
                       return testing::FakeCloudResponse::json(200, R"({"tunnels":[]})");
                     });
  // Set before the daemon hears the answer to its report.
  cloud_.on_request([reported](const testing::FakeCloudRequest& request) {
    if (request.route == kStatus && request.route_values.size() == 2 && request.route_values[1] == "job-d") {
      *reported = true;
    }
  });
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
  ASSERT_TRUE(daemon.wait_for_output("bootstrapped published application tunnel after daemon startup", 30s))
      << daemon.stdout_so_far();
  ASSERT_TRUE(broker_.wait_for([](const auto& s) { return !s.empty() && !s[0].frames.empty(); }, 30s));

  const auto queued_at = std::chrono::steady_clock::now();
  cloud_.script("POST /api/v1/devices/{}/jobs/claim-next",
                testing::FakeCloudResponse::json(
                    200, R"({"id":"job-d","deviceId":"device-1","actionKind":"delete-application",)"
                         R"("state":"queued","progressPercent":0,"createdAtIso":"a","updatedAtIso":"b",)"
                         R"("summary":"","payload":{"applicationId":"app-1","projectSlug":"x"}})"));
  ASSERT_TRUE(held.wait_for_held(1)) << held.output() << daemon.stdout_so_far();
  const auto posts = [&] { return cloud_.request_count(std::string(kTelemetry)); };
  const auto listings = [&] { return cloud_.request_count("GET /api/v1/devices/{}/tunnels"); };
  // Four syncs ask for the listing while the removal is held, each listing the application.
  const std::size_t listed = listings();
  ASSERT_TRUE(poll_until([&] { return listings() >= listed + 4; }, 90s)) << daemon.stdout_so_far();
  ASSERT_TRUE(held.release());
  ASSERT_TRUE(poll_until([&] { return reported->load(); }, 60s)) << daemon.stdout_so_far() << held.output();
  const auto report = nlohmann::json::parse(cloud_.requests_on(std::string(kStatus)).back().body);
  EXPECT_EQ(report.value("summary", ""), "Application 'app-1' deleted on velk-apps; project directory " +
                                             (projects / "x").string() + " removed.");
  // Three more syncs, 15 s, after the report.
  const std::size_t posted = posts();
  ASSERT_TRUE(poll_until([&] { return posts() >= posted + 3; }, 90s)) << daemon.stdout_so_far();

  std::size_t acknowledged_after = 0;
  std::size_t live = 0;
  for (const auto& session : broker_.sessions()) {
    acknowledged_after += session.upgraded_at > queued_at ? 1 : 0;
    live += session.ended ? 0 : 1;
  }
  std::printf("tunnels of the deleted application upgraded after its delete was queued: %zu; live 15 s after its "
              "report: %zu\n",
              acknowledged_after, live);
  EXPECT_EQ(acknowledged_after, 0u) << daemon.stdout_so_far();
  EXPECT_EQ(live, 0u) << daemon.stdout_so_far();
  EXPECT_EQ(logged(daemon, {"bootstrapped published application tunnel"}), 1u) << daemon.stdout_so_far();
  daemon.stop();
}

// Three listed applications, published: the syncs after that look at none of their folders again
// (a file system over the projects folder that now holds every lookup sees none), and the threads
// that looked at them are still the same, waiting.
TEST_F(ApplicationTunnelsDaemonTest, PublishedApplicationsAreNotLookedAtAgain) {
  std::string items;
  for (int i = 1; i <= 3; ++i) {
    const std::string id = std::to_string(i);
    items += std::string(i > 1 ? "," : "") + R"({"tunnelId":"t-)" + id + R"(","applicationId":"app-)" + id +
             R"(","publicSlug":"p","visibility":"public","localPort":3000,"projectSlug":"x"})";
  }
  cloud_.set_default("GET /api/v1/devices/{}/tunnels", testing::FakeCloudResponse::json(200, R"({"tunnels":[)" + items + "]}"));
  testing::DaemonProcess daemon;
  testing::SlowFuse fuse(dir_ / "home/.velk_data/Projects", "lookup");
  ASSERT_TRUE(fuse.mounted()) << fuse.output();
  ASSERT_TRUE(fuse.release());
  ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
  ASSERT_TRUE(poll_until([&] { return logged(daemon, {"bootstrapped published application tunnel"}) >= 3; }, 60s))
      << daemon.stdout_so_far();
  const auto looked = thread_ids_named(daemon.pid(), "velk-republish");
  ASSERT_TRUE(fuse.hold());
  const auto posts = [&] { return cloud_.request_count(std::string(kTelemetry)); };
  const std::size_t posted = posts();
  ASSERT_TRUE(poll_until([&] { return posts() >= posted + 3; }, 90s)) << daemon.stdout_so_far();
  EXPECT_EQ(fuse.held(), 0u) << fuse.output();
  EXPECT_FALSE(looked.empty());
  EXPECT_EQ(thread_ids_named(daemon.pid(), "velk-republish"), looked);
  EXPECT_EQ(logged(daemon, {"bootstrapped published application tunnel"}), 3u);
  ASSERT_TRUE(fuse.release());
  daemon.stop();
}

// Ten applications whose brokers read slowly (40 KB/s) with three answers of 8 MiB queued each are
// unpublished at once: each job is reported while its broker still holds its answers (its
// connection goes on draining until the end's 10 s limit), and the loop goes on posting telemetry.
// Each report is set against its own broker's end, both as the fakes saw them, so that how late a
// busy host lets the test look decides nothing: only a report that waited for the drain fails.
TEST_F(ApplicationTunnelsDaemonTest, TenSlowTunnelsUnpublishedAtOnceAreReportedWhileTheirBrokersStillHoldTheirAnswers) {
  using foundation::WaitClock;
  list_applications(10);
  write_in_projects(10, "big.bin", 8 * 1024 * 1024);
  testing::BrokerScript slow;
  slow.read_rate = 40 * 1024;
  broker_.set_default_script(slow);
  testing::DaemonProcess daemon;
  ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
  ASSERT_EQ(local_ports(daemon, 10).size(), 10u) << daemon.stdout_so_far();
  std::vector<std::size_t> sessions;
  for (int i = 1; i <= 10; ++i) {
    const auto session = session_of("app-" + std::to_string(i));
    ASSERT_TRUE(session) << i;
    sessions.push_back(*session);
    for (int r = 0; r < 3; ++r) {
      ASSERT_TRUE(broker_.send_text(*session, request_frame("big" + std::to_string(r), "/big.bin")));
    }
  }
  const auto proxied = [&] { return logged(daemon, {"proxied tunnel request to local app"}); };
  for (int i = 0; i < 600 && proxied() < 30; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(proxied(), 30u) << daemon.stdout_so_far();
  // Every broker is taking in an answer (a frame of 11 MB), so that each has one to hold when its
  // application is unpublished, however late a busy host let the answers come.
  ASSERT_TRUE(broker_.wait_for(
      [&](const auto& s) {
        return std::all_of(sessions.begin(), sessions.end(), [&](std::size_t i) { return s[i].bytes_read > 64 * 1024; });
      },
      120s));

  // The telemetry posts as they come, for the longest gap between them; stopped and joined however
  // the test ends.
  std::vector<WaitClock::time_point> posts;
  std::jthread watcher([&](std::stop_token watching) {
    std::size_t seen = cloud_.request_count(std::string(kTelemetry));
    while (!watching.stop_requested()) {
      const std::size_t now = cloud_.request_count(std::string(kTelemetry));
      if (now > seen) posts.push_back(WaitClock::now());
      seen = now;
      std::this_thread::sleep_for(20ms);
    }
  });
  // When each job's report came in, as the fake cloud took it.
  struct Reports {
    std::mutex mu;
    std::map<std::string, WaitClock::time_point> at;  // by job id
  };
  const auto reports = std::make_shared<Reports>();
  cloud_.on_request([reports](const testing::FakeCloudRequest& request) {
    if (request.route != kStatus || request.route_values.size() != 2) return;
    std::lock_guard lock(reports->mu);
    reports->at.emplace(request.route_values[1], WaitClock::now());
  });
  const auto queued_at = WaitClock::now();
  for (int i = 1; i <= 10; ++i) {
    cloud_.script("POST /api/v1/devices/{}/jobs/claim-next",
                  testing::FakeCloudResponse::json(
                      200, R"({"id":"job-u)" + std::to_string(i) +
                               R"(","deviceId":"device-1","actionKind":"unpublish-application",)"
                               R"("state":"queued","progressPercent":0,"createdAtIso":"a","updatedAtIso":"b",)"
                               R"("summary":"","payload":{"applicationId":"app-)" +
                               std::to_string(i) + R"("}})"));
  }
  cloud_.set_default(std::string(kTelemetry),
                     testing::FakeCloudResponse::json(
                         200, R"({"deviceId":"device-1","acceptedAtIso":"2026-01-01T00:00:00Z",)"
                              R"("latestHealth":"healthy","queuedJobCount":10,"queuedTurnCount":0})"));

  // Counted once the observer has the report too: it sees each one just after it is recorded.
  const auto reported = [&] {
    std::lock_guard lock(reports->mu);
    return std::min(reports->at.size(), cloud_.requests_on(std::string(kStatus)).size());
  };
  for (int i = 0; i < 1200 && reported() < 10; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(reported(), 10u) << daemon.stdout_so_far();
  const auto brokers = broker_.sessions();
  const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::size_t still_held = 0;
  std::string timeline;  // per application: its report, and its broker's end, after the queuing
  WaitClock::time_point all_reported{};
  {
    std::lock_guard lock(reports->mu);
    for (int i = 1; i <= 10; ++i) {
      const auto report = reports->at.find("job-u" + std::to_string(i));
      ASSERT_NE(report, reports->at.end()) << i;
      all_reported = std::max(all_reported, report->second);
      const auto& broker = brokers[sessions[static_cast<std::size_t>(i - 1)]];
      still_held += !broker.hung_up_at || *broker.hung_up_at > report->second ? 1 : 0;
      timeline += "app-" + std::to_string(i) + ": reported " + std::to_string(ms(report->second - queued_at)) +
                  " ms, broker's end " +
                  (broker.hung_up_at ? std::to_string(ms(*broker.hung_up_at - queued_at)) + " ms" : "not yet") + "\n";
    }
  }
  for (const auto& request : cloud_.requests_on(std::string(kStatus))) {
    EXPECT_EQ(nlohmann::json::parse(request.body).value("state", ""), "succeeded") << request.body;
  }
  EXPECT_EQ(still_held, 10u) << "jobs reported only once their broker's connection was over\n"
                             << timeline << daemon.stdout_so_far();

  // Two more ticks: the loop goes on.
  const std::size_t telemetry = cloud_.request_count(std::string(kTelemetry));
  for (int i = 0; i < 300 && cloud_.request_count(std::string(kTelemetry)) < telemetry + 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(cloud_.request_count(std::string(kTelemetry)), telemetry + 2) << daemon.stdout_so_far();
  watcher.request_stop();
  watcher.join();
  auto longest = WaitClock::duration::zero();
  for (std::size_t i = 0; i < posts.size(); ++i) {
    longest = std::max(longest, posts[i] - (i == 0 ? queued_at : posts[i - 1]));
  }
  std::fprintf(stderr, "all ten reported after %lld ms, %zu of ten while their brokers still held; longest telemetry gap %lld ms\n",
               ms(all_reported - queued_at), still_held, ms(longest));
}

// At an open-file limit of 1,024 (soft and hard), fourteen applications whose brokers read
// nothing get 64 GETs of 2 MiB each: the forwarding connections of all tunnels together stay
// within their share of the limit, nothing fails for want of a descriptor, and meanwhile a quiet
// fifteenth application answers through its tunnel and a file-bridge write goes through.
TEST_F(ApplicationTunnelsDaemonTest, FourteenStalledTunnelsLeaveDescriptorsForAQuietOneAndTheFileBridge) {
  list_applications(15);
  write_in_projects(15, "big.bin", 2 * 1024 * 1024);
  testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  for (int i = 0; i < 14; ++i) broker_.script(stalled);  // the fifteenth tunnel's broker reads
  condense_answer_bodies();
  testing::DaemonProcess daemon;
  daemon.open_file_limit(1024);
  ASSERT_NO_FATAL_FAILURE(start(daemon, "5"));
  ASSERT_EQ(local_ports(daemon, 15).size(), 15u) << daemon.stdout_so_far();
  ASSERT_TRUE(broker_.wait_for([](const auto& s) {
    return s.size() >= 15 && std::all_of(s.begin(), s.begin() + 15, [](const auto& one) { return !one.frames.empty(); });
  }, 30s));
  for (std::size_t s = 0; s < 14; ++s) {
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(broker_.send_text(s, request_frame("big" + std::to_string(i), "/big.bin")));
  }
  // The stalled tunnels have read what the process's room lets each hold (its part and one draw
  // on the pool) and hold forwarding connections with answers that wait for room.
  const auto proxied = [&] { return logged(daemon, {"proxied tunnel request to local app"}); };
  for (int i = 0; i < 1200 && proxied() < 84; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(proxied(), 84u) << daemon.stdout_so_far().substr(0, 20000);
  const auto held = testing::process_descriptors(daemon.pid());

  ASSERT_TRUE(broker_.send_text(14, request_frame("quiet", "/")));
  EXPECT_TRUE(broker_.wait_for([](const auto& s) { return responses(s, 14).contains("quiet"); }, 60s));
  const auto quiet = responses(broker_.sessions(), 14);
  EXPECT_EQ(quiet.contains("quiet") ? quiet.at("quiet").value("statusCode", 0) : 0, 200);
  // Answered while the stalled tunnels still held their places: none of theirs has timed out yet.
  EXPECT_EQ(logged(daemon, {"local app fetch timed out"}), 0u);

  testing::FakeFileOperation write;
  write.operation_id = "w-1";
  write.operation = "write_file";
  write.mode = "full";
  write.path = (dir_ / "written.txt").string();
  write.contents_base64 = foundation::base64_encode("written under load");
  testing::script_file_operation(cloud_, write);
  for (int i = 0; i < 600 && cloud_.request_count(testing::kFileOperationCompleteRoute) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(cloud_.request_count(testing::kFileOperationCompleteRoute), 1u);
  const auto done = nlohmann::json::parse(cloud_.requests_on(testing::kFileOperationCompleteRoute)[0].body);
  EXPECT_EQ(done.value("state", ""), "succeeded") << done.dump();
  EXPECT_EQ(dir_.read("written.txt"), "written under load");

  // Every request is accounted for once the brokers read again (a stalled tunnel reads no request
  // past its room): its head proxied, its fetch failed, or its wait for a place (or for room) over
  // at the send limit.
  for (std::size_t s = 0; s < 14; ++s) broker_.resume_reading(s);
  const auto accounted = [&] {
    return logged(daemon, {"proxied tunnel request to local app", "local app fetch failed", "local app fetch timed out"});
  };
  for (int i = 0; i < 3000 && accounted() < 14 * 64; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(accounted(), 14u * 64) << daemon.stdout_so_far().substr(0, 20000);

  const auto run = daemon.stop();
  std::size_t exhausted = 0;
  for (const std::string* text : {&run.out, &run.err}) {
    for (auto at = text->find("Too many open files"); at != std::string::npos;
         at = text->find("Too many open files", at + 1)) {
      ++exhausted;
    }
  }
  std::fprintf(stderr, "descriptors under the load: %zu (%zu sockets); \"Too many open files\" %zu times\n", held.total,
               held.sockets, exhausted);
  EXPECT_EQ(exhausted, 0u);
}

// For the figures only (VELK_FIGURES_HOLD_SECONDS, the measured time): 32 applications listed and
// published, idle on a 5 s tick, beside the same with the daemon at VELK_FIGURES_BASE_DAEMON when it
// is set (several, separated by ':'): after a minute, each daemon's CPU time per idle hour over the measured time, then its
// thread starts over a further minute, counted by strace (when it is installed).
namespace idle_figures {

// utime + stime of /proc/<pid>/stat, in seconds.
double cpu_seconds(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether every thread of `pid` is traced by `tracer`: from then on, with -f, its new ones too.
bool traced_by(int pid, int tracer) {
  std::error_code ec;
  std::size_t threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("TracerPid:")) {
    }
    if (!line.starts_with("TracerPid:") || std::stoi(line.substr(10)) != tracer) return false;
    ++threads;
  }
  return !ec && threads > 0;
}

struct IdleDevice {
  IdleDevice(const std::string& label, std::optional<fs::path> program, int count) : name(label) {
    dir.write("bootstrap-state.json", kBootstrapState);
    cloud::CloudBridgeState state;
    state.device_id = "device-1";
    state.device_credential = cloud.issue_credential();
    EXPECT_TRUE(cloud::save_cloud_bridge_state(dir / "runtime/cloud-bridge-state.json", state));
    std::string items;
    for (int i = 1; i <= count; ++i) {
      const std::string id = std::to_string(i);
      dir.write("home/.velk_data/Projects/p-" + id + "/index.html", "served as p-" + id);
      items += std::string(i > 1 ? "," : "") + R"({"tunnelId":"t-)" + id + R"(","applicationId":"app-)" + id +
               R"(","publicSlug":"p","visibility":"public","localPort":3000,"projectSlug":"p-)" + id + R"("})";
    }
    cloud.set_default("GET /api/v1/devices/{}/tunnels",
                      testing::FakeCloudResponse::json(200, R"({"tunnels":[)" + items + "]}"));
    daemon = program ? std::make_unique<testing::DaemonProcess>(*program) : std::make_unique<testing::DaemonProcess>();
    daemon->state_in(dir.path())
        .env("ONDREL_HOME", (dir / "home").string())
        .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
        .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
        .args({"--state-path", (dir / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", "5"});
    daemon->start();
  }
  std::size_t published() const {
    const std::string out = daemon->stdout_so_far();
    std::size_t n = 0;
    for (auto at = out.find("bootstrapped published application tunnel"); at != std::string::npos;
         at = out.find("bootstrapped published application tunnel", at + 1)) {
      ++n;
    }
    return n;
  }

  std::string name;
  testing::TempDir dir{"velk-apps-idle"};
  testing::FakeCloud cloud;
  std::unique_ptr<testing::DaemonProcess> daemon;
};

}  // namespace idle_figures

TEST(ApplicationTunnelsIdleFigures, ThirtyTwoPublishedApplicationsIdle) {
  using namespace idle_figures;
  const auto hold = testing::figures_hold();
  if (!hold) GTEST_SKIP() << "figures only: set VELK_FIGURES_HOLD_SECONDS";
  std::vector<std::unique_ptr<IdleDevice>> devices;
  devices.push_back(std::make_unique<IdleDevice>("this build", std::nullopt, 32));
  if (const char* bases = std::getenv("VELK_FIGURES_BASE_DAEMON"); bases != nullptr) {
    std::istringstream paths(bases);
    for (std::string base; std::getline(paths, base, ':');) {
      if (!base.empty()) devices.push_back(std::make_unique<IdleDevice>(base, fs::path(base), 32));
    }
  }
  const auto started = std::chrono::steady_clock::now();
  for (const auto& d : devices) {
    ASSERT_TRUE(poll_until([&] { return d->published() >= 32; }, 120s)) << d->name << d->daemon->stdout_so_far();
  }
  std::this_thread::sleep_until(started + 60s);
  std::vector<double> before;
  for (const auto& d : devices) before.push_back(cpu_seconds(d->daemon->pid()));
  std::this_thread::sleep_for(*hold);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const double used = cpu_seconds(devices[i]->daemon->pid()) - before[i];
    std::printf("%s: 32 published applications idle (tick 5 s): %.1f CPU s per hour\n", devices[i]->name.c_str(),
                used * 3600.0 / static_cast<double>(hold->count()));
  }
  if (!fs::exists("/usr/bin/strace")) return;
  std::vector<std::unique_ptr<testing::DaemonProcess>> tracers;
  std::vector<fs::path> traces;
  for (const auto& d : devices) {
    traces.push_back(d->dir / "clone.trace");
    tracers.push_back(std::make_unique<testing::DaemonProcess>("/usr/bin/strace"));
    tracers.back()->args({"-f", "-qq", "-e", "trace=clone,clone3", "-o", traces.back().string(), "-p",
                          std::to_string(d->daemon->pid())});
    tracers.back()->start();
  }
  // The minute counts from when every tracer has attached, however long a busy host takes for it;
  // the figure is then taken over the time each one actually traced.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    ASSERT_TRUE(poll_until([&] { return traced_by(devices[i]->daemon->pid(), tracers[i]->pid()); }, 60s))
        << devices[i]->name;
  }
  const auto traced_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(60s);  // the span the figure counts over, not a wait for an event
  for (std::size_t i = 0; i < devices.size(); ++i) {
    (void)tracers[i]->stop(SIGINT, 10s);
    const std::chrono::duration<double> traced = std::chrono::steady_clock::now() - traced_from;
    std::size_t starts = 0;
    std::ifstream trace(traces[i]);
    for (std::string line; std::getline(trace, line);) starts += line.find("CLONE_THREAD") != std::string::npos ? 1 : 0;
    std::printf("%s: thread starts in a minute: %.1f (%zu in %.1f s)\n", devices[i]->name.c_str(),
                static_cast<double>(starts) * 60.0 / traced.count(), starts, traced.count());
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace velk::daemon::apps
