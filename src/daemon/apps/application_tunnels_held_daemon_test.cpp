// The built velk-daemon against a broker that never answers a tunnel's upgrade, and against a file
// system over the projects folder that holds its looks and removals: no tick is held, each
// application is published once the broker answers, an unpublish or a delete meanwhile withdraws
// the publish, and a published application is not looked at again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "daemon/foundation/text.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/growing_limits.h"
#include "testing/post_gaps.h"
#include "testing/slow_fuse.h"

#include "daemon/apps/application_tunnels_daemon_test_support.h"

namespace velk::daemon::apps {
namespace {
using namespace test;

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

}  // namespace
}  // namespace velk::daemon::apps
