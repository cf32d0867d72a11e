// The built velk-daemon in loop mode against the fake cloud, running application jobs while a file
// system over the projects folder holds its lookups or removals: the jobs fail or wait on their
// own loop, a job held past the limit goes on alone, and no tick is held.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon/apps/project_file_system.h"
#include "daemon/foundation/text.h"
#include "testing/bridge_device.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/growing_limits.h"
#include "testing/post_gaps.h"
#include "testing/slow_fuse.h"
#include "testing/temp_dir.h"

#include "daemon/apps/application_jobs_daemon_test_support.h"

namespace velk::daemon::apps {
namespace {
using namespace test;

// When the cloud took each job claim (in order) and each job's report (by job id), as they came;
// for the jobs it was told of, whether the report came at least a limit after a claim.
struct JobTimes {
  using Clock = std::chrono::steady_clock;
  struct Wait {
    std::size_t claim;  // 0: the first claim
    std::chrono::milliseconds limit;
  };
  std::mutex mu;
  std::map<std::string, Wait> waits;  // by job id, fixed before watch()
  std::vector<Clock::time_point> claims;
  std::map<std::string, Clock::time_point> reports;
  std::map<std::string, bool> waited;
  std::string why;

  // Watches `cloud` for as long as either lives.
  static void watch(testing::FakeCloud& cloud, const std::shared_ptr<JobTimes>& times) {
    cloud.on_request([times](const testing::FakeCloudRequest& request) { times->take(request); });
  }
  void take(const testing::FakeCloudRequest& request) {
    {
      std::lock_guard lock(mu);
      if (request.route == "POST /api/v1/devices/{}/jobs/claim-next") claims.push_back(Clock::now());
      if (request.route != kStatusRoute || request.route_values.size() != 2) return;
      const std::string& id = request.route_values[1];
      reports.emplace(id, Clock::now());
      if (auto w = waits.find(id); w != waits.end() && w->second.claim < claims.size()) {
        const auto at_least = testing::waited_at_least(claims[w->second.claim], w->second.limit);
        waited[id] = static_cast<bool>(at_least);
        if (!at_least) why += id + ": " + at_least.message() + "\n";
      }
    }
  }
  ::testing::AssertionResult waited_at_least(const std::string& id) {
    std::lock_guard lock(mu);
    if (auto w = waited.find(id); w != waited.end() && w->second) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (waited.contains(id) ? why : "no report of " + id + " after its claim");
  }
  std::optional<Clock::time_point> reported_at(const std::string& id) {
    std::lock_guard lock(mu);
    if (auto r = reports.find(id); r != reports.end()) return r->second;
    return std::nullopt;
  }
};

// The threads of process `pid` named `name` now.
std::size_t threads_named(int pid, const std::string& name) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    if (testing::read_file(task.path() / "comm") == name + "\n") ++count;
  }
  return count;
}

// A file system mounted over the projects folder whose server holds every lookup (a network share
// that stopped answering), with six applications listed as published and a delete, a placeholder
// and a publish job queued: the listed folders are looked at apart from the tick, on at most four
// threads, and the first job fails within its limit naming the file system, the others at once, so
// telemetry goes on being posted while every lookup is held. Once they are answered, a delete goes
// through.
TEST(ApplicationJobsDaemonTest, AFileSystemHeldOverTheProjectsFolderHoldsNoTick) {
  testing::TempDir dir("velk-apps-jobs");
  const fs::path projects = dir / "home/.velk_data/Projects";
  testing::FakeCloud cloud;
  testing::DaemonProcess daemon;
  testing::SlowFuse held(projects, "lookup");
  ASSERT_TRUE(held.mounted()) << held.output();
  testing::prepare_registered_daemon(daemon, cloud, dir.path(), "velk-apps", "5");
  std::string items;
  for (int i = 1; i <= 6; ++i) {
    const std::string id = std::to_string(i);
    items += std::string(items.empty() ? "" : ",") + R"({"tunnelId":"t-)" + id + R"(","applicationId":"app-)" + id +
             R"(","publicSlug":"p","visibility":"public","localPort":3000,"projectSlug":"app-)" + id + R"("})";
  }
  cloud.set_default("GET /api/v1/devices/{}/tunnels", testing::FakeCloudResponse::json(200, R"({"tunnels":[)" + items + "]}"));
  // Each job that walks below the projects folder, each failing as its kind does.
  const struct {
    std::string id, kind, payload, label;
  } jobs[] = {
      {"job-d", "delete-application", R"({"applicationId":"app-1","projectSlug":"app-1"})", "Delete app"},
      {"job-m", "materialize-application-placeholder",
       R"({"applicationId":"app-2","applicationName":"Two","projectSlug":"app-2"})", "Remote action"},
      {"job-p", "publish-application",
       R"({"applicationId":"app-3","tunnelId":"t-3","publicSlug":"p","localPort":3000,"projectSlug":"app-3"})",
       "Publish app"},
  };
  const bool with_jobs = std::getenv("VELK_FIGURES_WITHOUT_JOBS") == nullptr;
  for (const auto& job : jobs) {
    if (with_jobs) testing::script_remote_job(cloud, job.id, job.kind, job.payload);
  }
  const auto seen = std::make_shared<JobTimes>();
  seen->waits["job-d"] = {0, kProjectLookLimit};
  JobTimes::watch(cloud, seen);
  daemon.env("ONDREL_HOME", (dir / "home").string()).start();
  ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();
  const auto posts = [&] { return cloud.requests_on(std::string(kTelemetrySent)).size(); };
  ASSERT_TRUE(wait_for_cloud([&] { return posts() > 0; }, kReportIn)) << daemon.stdout_so_far();
  testing::PostGaps gaps(cloud, std::string(kTelemetrySent));
  if (const auto hold = testing::figures_hold()) {
    std::this_thread::sleep_for(*hold);
    held.release();
    const std::size_t released_at = posts();
    (void)wait_for_cloud([&] { return posts() >= released_at + 3; }, kReportIn);
    gaps.print(std::string("lookups on the projects folder held for a while") +
               (with_jobs ? ", three jobs queued" : "") + " (tick 5 s)");
    GTEST_SKIP() << "figures only";
  }
  ASSERT_TRUE(held.wait_for_held(1)) << held.output();
  ASSERT_TRUE(wait_for_cloud(
      [&] {
        return std::ranges::all_of(jobs, [&](const auto& job) { return job_report(cloud, job.id).has_value(); });
      },
      kReportIn))
      << daemon.stdout_so_far() << held.output();
  const std::size_t posted = posts();
  EXPECT_TRUE(wait_for_cloud([&] { return posts() >= posted + 3; }, kReportIn)) << daemon.stdout_so_far();
  gaps.print("lookups on the projects folder held, three jobs queued (tick 5 s)");
  for (const auto& job : jobs) {
    const auto report = *job_report(cloud, job.id);
    EXPECT_EQ(report.value("state", ""), "failed") << report.dump();
    EXPECT_EQ(report.value("summary", ""),
              foundation::truncate_text(job.label + " failed on velk-apps: the file system at " + projects.string() +
                                            " did not answer within 3 s",
                                        200));
  }
  // The first job waited its look's whole limit; the ones after it, finding that look still held,
  // waited on nothing (each would otherwise wait that limit again).
  EXPECT_TRUE(seen->waited_at_least("job-d"));
  const auto first = seen->reported_at("job-d");
  const auto last = seen->reported_at("job-p");
  ASSERT_TRUE(first && last);
  EXPECT_LT(*last - *first, kProjectLookLimit);
  // What waits stays within its fixed threads.
  EXPECT_EQ(threads_named(daemon.pid(), "velk-republish"), 4u);
  EXPECT_EQ(threads_named(daemon.pid(), "velk-fs-look"), 1u);

  held.release();
  testing::script_remote_job(cloud, "job-e", "delete-application", R"({"applicationId":"app-1","projectSlug":"app-1"})");
  ASSERT_TRUE(wait_for_cloud([&] { return job_report(cloud, "job-e").has_value(); }, kReportIn))
      << daemon.stdout_so_far();
  EXPECT_EQ(job_report(cloud, "job-e")->value("summary", ""),
            "Application 'app-1' deleted on velk-apps; no on-disk project directory was present.");
  daemon.stop();
}

// A file system over the projects folder that answers a job's first look and then holds the next
// lookup (a server gone between two calls), for each job that walks there: the job waits for it,
// on the jobs' own loop, while the tick goes on posting telemetry; once the file system answers,
// the job reports. Held for VELK_FIGURES_HOLD_SECONDS, the longest gap between two posts is printed.
TEST(ApplicationJobsDaemonTest, AFileSystemThatHoldsALaterStepHoldsItsJobAndNoTick) {
  const struct {
    std::string kind, payload;
  } jobs[] = {
      {"delete-application", R"({"applicationId":"app-1","projectSlug":"x"})"},
      {"materialize-application-placeholder", R"({"applicationId":"app-1","applicationName":"One","projectSlug":"x"})"},
      {"publish-application",
       R"({"applicationId":"app-1","tunnelId":"t-1","publicSlug":"p","localPort":3000,"projectSlug":"x"})"},
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.kind);
    testing::TempDir dir("velk-apps-jobs");
    testing::FakeCloud cloud;
    testing::DaemonProcess daemon;
    testing::SlowFuse held(dir / "home/.velk_data/Projects", "lookup", 1);
    ASSERT_TRUE(held.mounted()) << held.output();
    testing::prepare_registered_daemon(daemon, cloud, dir.path(), "velk-apps", "5");
    cloud.set_default("GET /api/v1/devices/{}/tunnels", testing::FakeCloudResponse::json(200, R"({"tunnels":[]})"));
    testing::script_remote_job(cloud, "job-1", job.kind, job.payload);
    daemon.env("ONDREL_HOME", (dir / "home").string()).start();
    ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();
    ASSERT_TRUE(held.wait_for_held(1)) << held.output() << daemon.stdout_so_far();
    const auto posts = [&] { return cloud.requests_on(std::string(kTelemetrySent)).size(); };
    testing::PostGaps gaps(cloud, std::string(kTelemetrySent));
    const std::string what = "a later lookup of a " + job.kind + " job held (tick 5 s)";
    if (const auto hold = testing::figures_hold()) {
      std::this_thread::sleep_for(*hold);
      held.release();
      (void)wait_for_cloud([&] { return job_report(cloud, "job-1").has_value(); }, kReportIn);
      const std::size_t released_at = posts();
      (void)wait_for_cloud([&] { return posts() >= released_at + 2; }, kReportIn);
      gaps.print(what);
      continue;
    }
    const std::size_t posted = posts();
    EXPECT_TRUE(wait_for_cloud([&] { return posts() >= posted + 3; }, kReportIn)) << daemon.stdout_so_far();
    EXPECT_FALSE(job_report(cloud, "job-1").has_value());
    gaps.print(what);
    ASSERT_TRUE(held.release());
    ASSERT_TRUE(wait_for_cloud([&] { return job_report(cloud, "job-1").has_value(); }, kReportIn))
        << daemon.stdout_so_far() << held.output();
    daemon.stop();
  }
}

// How many status reports the cloud has of job `id`.
std::size_t reports_of(const testing::FakeCloud& cloud, const std::string& id) {
  std::size_t count = 0;
  for (const auto& request : cloud.requests_on(std::string(kStatusRoute))) {
    if (request.route_values.size() == 2 && request.route_values[1] == id) ++count;
  }
  return count;
}

// A delete whose removal a file system holds past the jobs' hold limit (2 s here) with five jobs
// queued behind it: it goes on alone while the jobs after it are claimed and reported, and the
// log names it; an unpublish of the same application fails at once naming it; the factory reset,
// which acts on the whole device, waits until the delete has ended. Telemetry goes on being
// posted meanwhile, and once the file system answers the delete reports, and every job was
// reported once. With VELK_FIGURES_HOLD_SECONDS the delete is held that long under the daemon's
// own limit (2 minutes), and the figures are printed.
TEST(ApplicationJobsDaemonTest, AJobHeldPastTheLimitGoesOnAloneWhileTheJobsAfterItAreReported) {
  testing::TempDir dir("velk-apps-jobs");
  testing::FakeCloud cloud;
  testing::DaemonProcess daemon;
  testing::SlowFuse held(dir / "home/.velk_data/Projects", "unlink");
  ASSERT_TRUE(held.mounted()) << held.output();
  testing::prepare_registered_daemon(daemon, cloud, dir.path(), "velk-apps", "5");
  // app-2 is live (served from the same folder) until its unpublish below.
  cloud.set_default("GET /api/v1/devices/{}/tunnels",
                    testing::FakeCloudResponse::json(
                        200, R"({"tunnels":[{"tunnelId":"t-2","applicationId":"app-2","publicSlug":"p",)"
                             R"("visibility":"public","localPort":3000,"projectSlug":"x"}]})"));
  const auto figures = testing::figures_hold();
  if (!figures) daemon.env("VELK_ONDREL_JOB_HOLD_LIMIT_SECONDS", "2");
  daemon.env("ONDREL_HOME", (dir / "home").string()).start();
  ASSERT_TRUE(daemon.wait_for_output("bootstrapped published application tunnel", 60s)) << daemon.stdout_so_far();
  cloud.set_default("GET /api/v1/devices/{}/tunnels", testing::FakeCloudResponse::json(200, R"({"tunnels":[]})"));
  const struct {
    std::string id, kind, payload;
  } jobs[] = {
      {"job-d", "delete-application", R"({"applicationId":"app-1","projectSlug":"x"})"},
      {"job-c", "check-for-updates", "{}"},
      {"job-u", "unpublish-application", R"({"applicationId":"app-2"})"},
      {"job-o", "unpublish-application", R"({"applicationId":"app-1"})"},
      {"job-s", "configure-ssh-access", R"({"publicKey":"ssh-ed25519 AAAA test","label":"test"})"},
      {"job-r", "factory-reset-device", "{}"},
  };
  testing::PostGaps gaps(cloud, std::string(kTelemetrySent));
  for (const auto& job : jobs) testing::script_remote_job(cloud, job.id, job.kind, job.payload);
  ASSERT_TRUE(held.wait_for_held(1)) << held.output() << daemon.stdout_so_far();
  const auto posts = [&] { return cloud.requests_on(std::string(kTelemetrySent)).size(); };
  const std::size_t posted = posts();
  const auto reported_while_held = [&] {
    std::size_t count = 0;
    for (const auto& job : jobs) count += job_report(cloud, job.id).has_value() ? 1 : 0;
    return count;
  };
  if (figures) {
    std::this_thread::sleep_for(*figures);
    const std::size_t while_held = reported_while_held();
    gaps.print("a delete held " + std::to_string(figures->count()) + " s with five jobs behind it (tick 5 s)");
    std::printf("jobs reported while the delete was held: %zu of 5 behind it; telemetry posts meanwhile: %zu\n",
                while_held - (job_report(cloud, "job-d") ? 1 : 0), posts() - posted);
    ASSERT_TRUE(held.release());
    (void)wait_for_cloud([&] { return reported_while_held() == std::size(jobs); }, kReportIn);
    for (const auto& job : jobs) std::printf("%s reported %zu times\n", job.id.c_str(), reports_of(cloud, job.id));
    daemon.stop();
    GTEST_SKIP() << "figures only";
  }
  ASSERT_TRUE(wait_for_cloud(
      [&] {
        return job_report(cloud, "job-c") && job_report(cloud, "job-u") && job_report(cloud, "job-o") &&
               job_report(cloud, "job-s");
      },
      kReportIn))
      << daemon.stdout_so_far();
  EXPECT_TRUE(wait_for_cloud([&] { return posts() >= posted + 3; }, kReportIn)) << daemon.stdout_so_far();
  gaps.print("a delete held past the jobs' limit with five jobs behind it (tick 5 s)");
  EXPECT_FALSE(job_report(cloud, "job-d").has_value());
  EXPECT_FALSE(job_report(cloud, "job-r").has_value()) << "the factory reset ran while the delete was held";
  EXPECT_NE(daemon.stdout_so_far().find("remote job held past its limit goes on alone; the jobs after it are claimed "
                                         "job=job-d (delete-application) held_seconds="),
            std::string::npos)
      << daemon.stdout_so_far();
  EXPECT_EQ(job_report(cloud, "job-u")->value("summary", ""),
            "Application 'app-2' tunnel stopped on velk-apps; the public URL is no longer reachable.");
  EXPECT_EQ(job_report(cloud, "job-o")->value("summary", ""),
            "Unpublish app failed on velk-apps: application 'app-1' is still held by job job-d "
            "(delete-application), which has not reported yet");

  ASSERT_TRUE(held.release());
  ASSERT_TRUE(wait_for_cloud([&] { return reported_while_held() == std::size(jobs); }, kReportIn))
      << daemon.stdout_so_far();
  EXPECT_EQ(job_report(cloud, "job-d")->value("summary", ""),
            "Application 'app-1' deleted on velk-apps; project directory " +
                (dir / "home/.velk_data/Projects/x").string() + " removed.");
  // Whatever comes after, each job was reported once.
  const std::size_t now_posted = posts();
  (void)wait_for_cloud([&] { return posts() >= now_posted + 1; }, 15s);
  for (const auto& job : jobs) EXPECT_EQ(reports_of(cloud, job.id), 1u) << job.id;
  daemon.stop();
}

}  // namespace
}  // namespace velk::daemon::apps
