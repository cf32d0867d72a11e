// The built velk-daemon in loop mode against the fake cloud: after its first sync it publishes
// the applications the cloud lists as active, and after a restart it publishes them again; brokers
// that read slowly or not at all hold up neither an "unpublish-application" job nor the loop.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/foundation/clock.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/tcp_table.h"

#include "daemon/apps/application_tunnels_daemon_test_support.h"

namespace velk::daemon::apps {
namespace {
using namespace test;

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

}  // namespace
}  // namespace velk::daemon::apps
