// The built velk-daemon in loop mode against the fake cloud and its tunnel broker: an application
// job's application stays as the job left it until the cloud has accepted the job's report, when
// the report post fails and waits in the outbox, and when the daemon is killed before it reported.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/bridge_device.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/file_tree.h"
#include "testing/slow_fuse.h"
#include "testing/temp_dir.h"

namespace velk::daemon::apps {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kJobStatus = "POST /api/v1/devices/{}/jobs/{}/device-status";
constexpr std::string_view kTunnels = "GET /api/v1/devices/{}/tunnels";

// Far past what a set-up needs on a busy machine; the outbox's first replay comes 30 s after a
// report was queued, and a tick of 5 s after that.
constexpr auto kReported = 90s;

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return ready();
}

std::string listed(const std::vector<std::pair<std::string, std::string>>& applications) {
  std::string items;
  for (const auto& [id, slug] : applications) {
    items += std::string(items.empty() ? "" : ",") + R"({"tunnelId":"t-)" + id + R"(","applicationId":")" + id +
             R"(","publicSlug":"p","visibility":"public","localPort":3000,"projectSlug":")" + slug + R"("})";
  }
  return R"({"tunnels":[)" + items + "]}";
}

// What the cloud saw of the job reports: each post's time and whether it was accepted, by job id.
struct Reports {
  struct Post {
    Clock::time_point at;
    bool accepted;
    nlohmann::json body;
  };
  std::mutex mu;
  std::map<std::string, std::vector<Post>> by_job;

  std::vector<Post> of(const std::string& job) {
    std::lock_guard lock(mu);
    return by_job[job];
  }
  std::optional<Post> accepted(const std::string& job) {
    for (const auto& post : of(job)) {
      if (post.accepted) return post;
    }
    return std::nullopt;
  }
};

// Answers every job's first report post 503 and the later ones 200, recording each.
void answer_reports(testing::FakeCloud& cloud, const std::shared_ptr<Reports>& reports, bool first_refused) {
  cloud.answer_when(std::string(kJobStatus), [reports, first_refused](const testing::FakeCloudRequest& request)
                                                 -> std::optional<testing::FakeCloudResponse> {
    const std::string job = request.route_values.size() == 2 ? request.route_values[1] : "";
    bool accept = true;
    {
      std::lock_guard lock(reports->mu);
      auto& posts = reports->by_job[job];
      accept = !first_refused || !posts.empty();
      posts.push_back({Clock::now(), accept, nlohmann::json::parse(request.body, nullptr, false)});
    }
    if (!accept) return testing::FakeCloudResponse::json(503, R"({"error":"unavailable"})");
    return testing::FakeCloudResponse::json(
        200, R"({"id":")" + job + R"(","deviceId":"device-1","actionKind":"x","state":"succeeded",)"
                                  R"("progressPercent":100,"createdAtIso":"a","updatedAtIso":"b","summary":""})");
  });
}

// Broker sessions of `application_id` acknowledged after `since` (when each was), and those still open.
std::vector<Clock::time_point> upgrades_after(const testing::FakeTunnelBroker& broker,
                                              const std::string& application_id, Clock::time_point since) {
  std::vector<Clock::time_point> times;
  for (const auto& s : broker.sessions()) {
    if (s.upgrade.target.ends_with("applicationId=" + application_id) && s.upgraded_at > since) {
      times.push_back(s.upgraded_at);
    }
  }
  return times;
}
std::size_t sessions_upgraded_after(const testing::FakeTunnelBroker& broker, const std::string& application_id,
                                    Clock::time_point since) {
  return upgrades_after(broker, application_id, since).size();
}
std::size_t open_sessions(const testing::FakeTunnelBroker& broker, const std::string& application_id) {
  std::size_t count = 0;
  for (const auto& s : broker.sessions()) {
    if (s.upgrade.target.ends_with("applicationId=" + application_id) && !s.ended) ++count;
  }
  return count;
}

void configure(testing::DaemonProcess& daemon, const testing::FakeCloud& cloud, const fs::path& dir) {
  daemon.state_in(dir)
      .env("ONDREL_HOME", (dir / "home").string())
      .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
      .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
      .args({"--state-path", (dir / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", "5"});
}

// Two project folders ("one" and "two") and a registered daemon with a 5 s tick, against a cloud
// that refuses every job report's first post: each report goes through the outbox.
struct OutboxedReports {
  explicit OutboxedReports(const char* name) : dir(name) {
    testing::write_file(dir / "home/.velk_data/Projects/one/index.html", "one");
    testing::write_file(dir / "home/.velk_data/Projects/two/index.html", "two");
    testing::prepare_registered_daemon(daemon, cloud, dir.path(), "velk-apps", "5");
    answer_reports(cloud, reports, true);
  }
  void start() { daemon.env("ONDREL_HOME", (dir / "home").string()).start(); }
  // Unpublishes app-1 and app-2 (jobs "job-u1" and "job-u2"); whether both ran, their reports
  // first posted.
  bool unpublish_both() {
    testing::script_remote_job(cloud, "job-u1", "unpublish-application", R"({"applicationId":"app-1"})");
    testing::script_remote_job(cloud, "job-u2", "unpublish-application", R"({"applicationId":"app-2"})");
    return wait_for([&] { return !reports->of("job-u1").empty() && !reports->of("job-u2").empty(); }, kReported);
  }
  bool both_unpublishes_accepted() {
    return wait_for([&] { return reports->accepted("job-u1") && reports->accepted("job-u2"); }, kReported);
  }

  testing::TempDir dir;
  testing::FakeCloud cloud;
  testing::DaemonProcess daemon;
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
};

// app-1 is live from the listing and then unpublished; app-2 is published and then unpublished.
// Every report's first post is refused, so each waits in the outbox for its first replay (30 s);
// the cloud lists each application until its unpublish report arrives, and app-2 only from its
// publish on. Neither application is acknowledged again after its unpublish, and 15 s after the
// reports arrived neither is live.
TEST(ApplicationJobReportsDaemonTest, AnUnpublishWhoseReportWaitsInTheOutboxStaysDown) {
  OutboxedReports run("velk-app-reports");
  auto& [dir, cloud, daemon, reports] = run;
  auto publish_queued = std::make_shared<std::atomic<bool>>(false);
  cloud.answer_when(std::string(kTunnels), [reports, publish_queued](const testing::FakeCloudRequest&) {
    std::vector<std::pair<std::string, std::string>> apps;
    if (!reports->accepted("job-u1")) apps.emplace_back("app-1", "one");
    if (*publish_queued && !reports->accepted("job-u2")) apps.emplace_back("app-2", "two");
    return std::optional(testing::FakeCloudResponse::json(200, listed(apps)));
  });
  run.start();
  ASSERT_TRUE(daemon.wait_for_output("bootstrapped published application tunnel", 60s)) << daemon.stdout_so_far();
  ASSERT_TRUE(cloud.tunnel_broker().wait_for([](const auto& s) { return !s.empty(); }, 30s));

  publish_queued->store(true);
  testing::script_remote_job(cloud, "job-p2", "publish-application",
                             R"({"applicationId":"app-2","tunnelId":"t-2","publicSlug":"p","localPort":3000,)"
                             R"("projectSlug":"two"})");
  // The unpublishes ran once their reports were first posted.
  ASSERT_TRUE(run.unpublish_both()) << daemon.stdout_so_far();
  const auto u1_queued = reports->of("job-u1").front().at;
  const auto u2_queued = reports->of("job-u2").front().at;
  EXPECT_EQ(reports->of("job-u1").front().body.value("summary", ""),
            "Application 'app-1' tunnel stopped on velk-apps; the public URL is no longer reachable.");
  EXPECT_EQ(reports->of("job-u2").front().body.value("summary", ""),
            "Application 'app-2' tunnel stopped on velk-apps; the public URL is no longer reachable.");

  ASSERT_TRUE(run.both_unpublishes_accepted()) << daemon.stdout_so_far();
  const auto arrived = std::max(reports->accepted("job-u1")->at, reports->accepted("job-u2")->at);
  std::this_thread::sleep_until(arrived + 15s);

  const std::size_t again_1 = sessions_upgraded_after(cloud.tunnel_broker(), "app-1", u1_queued);
  const std::size_t again_2 = sessions_upgraded_after(cloud.tunnel_broker(), "app-2", u2_queued);
  const std::size_t live = open_sessions(cloud.tunnel_broker(), "app-1") + open_sessions(cloud.tunnel_broker(), "app-2");
  std::printf("acknowledged after the unpublish was queued: app-1 %zu, app-2 %zu; live 15 s after the reports "
              "arrived: %zu; reports arrived %.1f s after they were queued\n",
              again_1, again_2, live,
              std::chrono::duration<double>(arrived - std::max(u1_queued, u2_queued)).count());
  EXPECT_EQ(again_1, 0u) << daemon.stdout_so_far();
  EXPECT_EQ(again_2, 0u) << daemon.stdout_so_far();
  EXPECT_EQ(live, 0u) << daemon.stdout_so_far();
  for (const char* job : {"job-p2", "job-u1", "job-u2"}) {
    const auto posts = reports->of(job);
    EXPECT_EQ(posts.size(), 2u) << job;  // refused once, accepted once
  }
  daemon.stop();
}

bool names(const testing::FakeTunnelListingAnswer& listing, const std::string& application_id) {
  return std::ranges::find(listing.applications, application_id) != listing.applications.end();
}

// A cloud whose listing lags its acceptance of a report: it still names an application for one
// listing and 50 ms after it accepted the report of the unpublish that took it down. app-1 and
// app-2 are live from the listing and then unpublished; each report's first post is refused, so
// both go through the outbox, and the sync that replays them asks the lagging listing next.
// Neither comes back from it. Once a listing left them out, a publish job publishes app-1, and
// app-2, which the cloud then lists again (published anew), is published by a sync.
TEST(ApplicationJobReportsDaemonTest, AListingThatLagsTheAcceptedUnpublishDoesNotBringTheApplicationBack) {
  OutboxedReports run("velk-app-lag");
  auto& [dir, cloud, daemon, reports] = run;
  cloud.list_tunnel("app-1", "one");
  cloud.list_tunnel("app-2", "two");
  cloud.set_listing_lag(50ms, 1);
  cloud.unlist_on_accepted_report("job-u1", "app-1");
  cloud.unlist_on_accepted_report("job-u2", "app-2");
  run.start();
  auto& broker = cloud.tunnel_broker();
  ASSERT_TRUE(wait_for([&] { return open_sessions(broker, "app-1") == 1 && open_sessions(broker, "app-2") == 1; },
                       kReported))
      << daemon.stdout_so_far();

  ASSERT_TRUE(run.unpublish_both()) << daemon.stdout_so_far();
  const auto u1_queued = reports->of("job-u1").front().at;
  const auto u2_queued = reports->of("job-u2").front().at;
  ASSERT_TRUE(run.both_unpublishes_accepted()) << daemon.stdout_so_far();
  const auto accepted = std::max(reports->accepted("job-u1")->at, reports->accepted("job-u2")->at);
  // A listing asked after both acceptances that leaves both out; the ones before it still named them.
  const auto left_out = [&]() -> std::optional<Clock::time_point> {
    for (const auto& listing : cloud.tunnel_listings()) {
      if (listing.at > accepted && !names(listing, "app-1") && !names(listing, "app-2")) return listing.at;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(wait_for([&] { return left_out().has_value(); }, kReported)) << daemon.stdout_so_far();
  std::size_t stale = 0;
  for (const auto& listing : cloud.tunnel_listings()) {
    const bool between = listing.at > accepted && listing.at < *left_out();
    if (between && names(listing, "app-1") && names(listing, "app-2")) ++stale;
  }
  EXPECT_GE(stale, 1u) << "the listing did not lag";
  // Down until here: the listings that still named them published neither.
  EXPECT_EQ(sessions_upgraded_after(broker, "app-1", u1_queued), 0u) << daemon.stdout_so_far();
  EXPECT_EQ(sessions_upgraded_after(broker, "app-2", u2_queued), 0u) << daemon.stdout_so_far();

  const auto relisted = Clock::now();
  cloud.list_tunnel("app-2", "two");
  testing::script_remote_job(cloud, "job-p1", "publish-application",
                             R"({"applicationId":"app-1","tunnelId":"t-1","publicSlug":"p","localPort":3000,)"
                             R"("projectSlug":"one"})");
  ASSERT_TRUE(wait_for([&] { return !upgrades_after(broker, "app-1", relisted).empty(); }, kReported))
      << daemon.stdout_so_far();
  ASSERT_TRUE(wait_for([&] { return !upgrades_after(broker, "app-2", relisted).empty(); }, kReported))
      << daemon.stdout_so_far();
  ASSERT_TRUE(wait_for([&] { return !reports->of("job-p1").empty(); }, kReported)) << daemon.stdout_so_far();
  EXPECT_EQ(reports->of("job-p1").front().body.value("state", ""), "succeeded");

  // Each acknowledged once since its unpublish, and that after the cloud asked for it again.
  const auto again_1 = upgrades_after(broker, "app-1", u1_queued);
  const auto again_2 = upgrades_after(broker, "app-2", u2_queued);
  std::printf("acknowledged after the unpublish was queued: app-1 %zu, app-2 %zu; listings between the acceptance "
              "and the first that left them out: %zu\n",
              again_1.size(), again_2.size(), stale);
  EXPECT_EQ(again_1.size(), 1u) << daemon.stdout_so_far();
  EXPECT_EQ(again_2.size(), 1u) << daemon.stdout_so_far();
  EXPECT_EQ(open_sessions(broker, "app-1"), 1u);
  EXPECT_EQ(open_sessions(broker, "app-2"), 1u);
  daemon.stop();
}

// A delete whose removal a file system holds; the daemon is killed and started again while the
// cloud still lists the application (and hands the same job out once more). The application is
// never acknowledged after the start, the delete is run again and reported exactly once with its
// real outcome, and the project folder is gone as it says.
TEST(ApplicationJobReportsDaemonTest, ADeleteCutOffByAKillIsFinishedAtTheNextStart) {
  testing::TempDir dir("velk-app-reports");
  testing::FakeCloud cloud;
  const fs::path projects = dir / "home/.velk_data/Projects";
  testing::SlowFuse held(projects, "unlink");
  ASSERT_TRUE(held.mounted()) << held.output();
  // The file system's own tree holds the project "x" with a page.
  auto first = std::make_unique<testing::DaemonProcess>();
  testing::prepare_registered_daemon(*first, cloud, dir.path(), "velk-apps", "5");
  auto reports = std::make_shared<Reports>();
  answer_reports(cloud, reports, false);
  cloud.set_default(std::string(kTunnels), testing::FakeCloudResponse::json(200, listed({{"app-1", "x"}})));
  first->env("ONDREL_HOME", (dir / "home").string()).start();
  ASSERT_TRUE(first->wait_for_output("bootstrapped published application tunnel", 60s)) << first->stdout_so_far();
  testing::script_remote_job(cloud, "job-d", "delete-application", R"({"applicationId":"app-1","projectSlug":"x"})");
  ASSERT_TRUE(held.wait_for_held(1)) << held.output() << first->stdout_so_far();
  // Its thread in the held unlink ends only once the file system answers; the rest is gone at once.
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  EXPECT_TRUE(reports->of("job-d").empty());

  // The cloud never had the report: it lists the application and hands the job out again.
  testing::script_remote_job(cloud, "job-d", "delete-application", R"({"applicationId":"app-1","projectSlug":"x"})");
  const auto started = Clock::now();
  testing::DaemonProcess second;
  configure(second, cloud, dir.path());
  second.start();
  ASSERT_TRUE(second.wait_for_output("runtime health loop started", 30s)) << second.stdout_so_far();
  ASSERT_TRUE(held.release());
  EXPECT_EQ(first->wait(30s).signal, SIGKILL);
  ASSERT_TRUE(wait_for([&] { return reports->accepted("job-d").has_value(); }, kReported)) << second.stdout_so_far();
  // A few more ticks, each listing the application and claiming jobs.
  const std::size_t listings = cloud.request_count(kTunnels);
  ASSERT_TRUE(wait_for([&] { return cloud.request_count(kTunnels) >= listings + 3; }, kReported))
      << second.stdout_so_far();

  const std::size_t acknowledged = sessions_upgraded_after(cloud.tunnel_broker(), "app-1", started);
  const std::size_t posts = reports->of("job-d").size();
  std::printf("after the kill: app-1 acknowledged %zu times after the start, job-d reported %zu times\n",
              acknowledged, posts);
  EXPECT_EQ(acknowledged, 0u) << second.stdout_so_far();
  ASSERT_EQ(posts, 1u) << second.stdout_so_far();
  const auto body = reports->of("job-d").front().body;
  EXPECT_EQ(body.value("state", ""), "succeeded") << body.dump();
  EXPECT_EQ(body.value("summary", ""),
            "Application 'app-1' deleted on velk-apps; project directory " + (projects / "x").string() + " removed.");
  EXPECT_FALSE(fs::exists(projects / "x"));
  second.stop();
}

}  // namespace
}  // namespace velk::daemon::apps
