// The built velk-daemon in loop mode against the fake cloud, deleting the projects of applications:
// deep, moved away during the removal, with file systems mounted or held in them, and with the
// calls newer than an old kernel or sandbox profile refused.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <thread>

#include "daemon/foundation/text.h"
#include "testing/bridge_device.h"
#include "testing/daemon_process.h"
#include "testing/descriptor_watch.h"
#include "testing/fake_cloud.h"
#include "testing/file_tree.h"
#include "testing/newer_calls.h"
#include "testing/private_tmp.h"
#include "testing/scoped_mount.h"
#include "testing/slow_fuse.h"
#include "testing/temp_dir.h"

#include "daemon/apps/application_jobs_daemon_test_support.h"

namespace velk::daemon::apps {
namespace {
using namespace test;

// What the delete job of a project with a file system mounted at `mount` reports.
std::string left_mount_summary(const fs::path& mount) {
  return foundation::truncate_text("Delete app failed on velk-apps: I/O error: the file system mounted at " +
                                       (fs::canonical(mount.parent_path()) / mount.filename()).string() +
                                       " was left in place",
                                   200);
}

// A project with files of its own around the mount point `data`.
void fill_project(const fs::path& project) {
  testing::write_file(project / "index.html", "<p>app</p>");
  testing::write_file(project / "src/app.js", "app");
  testing::write_file(project / "src/deep/more/x.css", "x");
  fs::create_directories(project / "data");
}

// An agent left a chain of 2,000 nested folders in its project: under the usual limit of 1,024
// open files the project is still deleted, and the daemon holds few descriptors while it works.
TEST(ApplicationJobsDaemonTest, AProjectWithADeepChainOfFoldersIsDeleted) {
  testing::TempDir dir("velk-apps-jobs");
  testing::FakeCloud cloud;
  testing::DaemonProcess daemon;
  const fs::path project = dir / "home/.velk_data/Projects/deep";
  testing::make_folder_chain(project, 2000);
  testing::prepare_registered_daemon(daemon, cloud, dir.path(), "velk-apps", "5");
  cloud.set_default("GET /api/v1/devices/{}/tunnels", testing::FakeCloudResponse::json(200, R"({"tunnels":[]})"));
  daemon.open_file_limit(1024).env("ONDREL_HOME", (dir / "home").string()).start();
  ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();
  testing::DescriptorWatch descriptors(daemon.pid());
  testing::script_remote_job(cloud, "job-d", "delete-application", R"({"applicationId":"app-1","projectSlug":"deep"})");
  const auto reported = [&] { return !cloud.requests_on(std::string(kStatusRoute)).empty(); };
  // 2,000 levels on a busy disk whose caches were dropped take long: the wait is for the report,
  // capped well inside ctest's limit only so that a fault still fails with what the daemon said.
  const auto deadline = std::chrono::steady_clock::now() + 200s;
  while (!reported() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(reported()) << daemon.stdout_so_far();
  const auto report = nlohmann::json::parse(cloud.requests_on(std::string(kStatusRoute))[0].body);
  EXPECT_EQ(report.value("state", ""), "succeeded") << report.dump();
  EXPECT_EQ(report.value("summary", ""), "Application 'app-1' deleted on velk-apps; project directory " +
                                             project.string() + " removed.");
  EXPECT_FALSE(fs::exists(project));
  EXPECT_LT(descriptors.peak(), 200u);
  daemon.stop();
}

// A file system mounted inside a project (a data disk bind-mounted into it) when the application is
// deleted: the job removes the project's own files, leaves the mount and all it holds, and fails
// naming the mount.
TEST(ApplicationJobsDaemonTest, AFileSystemMountedInAProjectKeepsItsFilesAndTheJobNamesIt) {
  testing::TempDir dir("velk-apps-jobs");
  const fs::path project = dir / "home/.velk_data/Projects/kept";
  fill_project(project);
  auto data = testing::ScopedMount::tmpfs(project / "data");
  if (!data.mounted()) GTEST_SKIP() << "cannot mount here: " << data.failure();
  for (int i = 0; i < 6; ++i) testing::write_file(project / "data" / (i < 3 ? "" : "db") / std::to_string(i), "kept");
  testing::FakeCloud cloud;
  testing::DaemonProcess daemon;
  testing::prepare_registered_daemon(daemon, cloud, dir.path(), "velk-apps", "5");
  daemon.env("ONDREL_HOME", (dir / "home").string()).start();
  ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();
  testing::script_remote_job(cloud, "job-d", "delete-application", R"({"applicationId":"app-1","projectSlug":"kept"})");
  ASSERT_TRUE(wait_for_cloud([&] { return job_report(cloud, "job-d").has_value(); }, kReportIn))
      << daemon.stdout_so_far();
  const auto report = *job_report(cloud, "job-d");
  EXPECT_EQ(report.value("state", ""), "failed") << report.dump();
  EXPECT_EQ(report.value("summary", ""), left_mount_summary(project / "data"));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(testing::read_file(project / "data" / (i < 3 ? "" : "db") / std::to_string(i)), "kept") << i;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(project)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"data"});
  daemon.stop();
}

// Starts the daemon through `launcher` with its home below `dir`, has it delete the project "demo"
// and gives the job's report; none (a failure, with what the daemon said) when none came.
std::optional<nlohmann::json> delete_demo_project(const std::vector<std::string>& launcher, const testing::TempDir& dir) {
  testing::FakeCloud cloud;
  testing::DaemonProcess daemon;
  testing::prepare_registered_daemon(daemon, cloud, dir.path(), "velk-apps", "5");
  daemon.launched_through(launcher).env("ONDREL_HOME", (dir / "home").string()).start();
  if (!daemon.wait_for_output("runtime health loop started", 30s)) {
    ADD_FAILURE() << "the daemon did not start:\n" << daemon.stdout_so_far() << daemon.stderr_so_far();
    return std::nullopt;
  }
  testing::script_remote_job(cloud, "job-d", "delete-application", R"({"applicationId":"app-1","projectSlug":"demo"})");
  if (!wait_for_cloud([&] { return job_report(cloud, "job-d").has_value(); }, kReportIn)) {
    ADD_FAILURE() << "no report:\n" << daemon.stdout_so_far();
    return std::nullopt;
  }
  daemon.stop();
  return job_report(cloud, "job-d");
}

// The daemon run where openat2 is refused: by a seccomp profile older than the call (EPERM) or a
// kernel before it (ENOSYS), the delete job still removes every file of the project before it
// reports success; an error it does not expect (EIO) is the job's failure, and nothing is removed.
TEST(ApplicationJobsDaemonTest, WithOpenat2RefusedTheDeleteRemovesTheProjectOrSaysWhyNot) {
  const struct {
    int error;
    const char* summary;  // the job's summary ("{}": the project folder), or how it starts
  } cases[] = {
      {EPERM, "Application 'app-1' deleted on velk-apps; project directory {} removed."},
      {ENOSYS, "Application 'app-1' deleted on velk-apps; project directory {} removed."},
      {EIO, "Delete app failed on velk-apps: I/O error: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("openat2 refused with errno " + std::to_string(c.error));
    testing::TempDir dir("velk-apps-jobs");
    const fs::path project = dir / "home/.velk_data/Projects/demo";
    std::vector<fs::path> files;
    for (int i = 0; i < 21; ++i) {
      files.push_back(project / (i < 7 ? "" : i < 14 ? "src" : "src/deep/er") / ("file" + std::to_string(i)));
      testing::write_file(files.back(), "x");
    }
    const auto reported =
        delete_demo_project({(fs::path(VELK_TESTING_BIN_DIR) / "without-openat2").string(), std::to_string(c.error)}, dir);
    ASSERT_TRUE(reported);
    const auto& report = *reported;
    const std::string summary = report.value("summary", "");
    const bool removed = c.error != EIO;
    EXPECT_EQ(report.value("state", ""), removed ? "succeeded" : "failed") << report.dump();
    if (removed) {
      EXPECT_EQ(summary, fmt::format(fmt::runtime(c.summary), project.string()));
      EXPECT_FALSE(fs::exists(project));
    } else {
      EXPECT_TRUE(summary.starts_with(c.summary)) << summary;
      for (const auto& file : files) EXPECT_EQ(testing::read_file(file), "x") << file;
    }
  }
}

// The deletes of these tests run on a tmpfs of this program's own, in a mount namespace of its own
// (testing/private_tmp.h): a removal that went wrong reaches no file of the host.
TEST(RemovalTests, RunOnATmpfsOfTheirOwn) {
  EXPECT_EQ(testing::private_tmp_failure(testing::temp_root()), "");
}

// An agent moves a folder of 19,500 files out of a 20,000-file project while the delete of the
// application is stopped inside it, and puts another folder or a link to a folder outside in its
// place: the job removes the rest of the project (the new folder too, a link as a link), leaves the
// moved folder where it went with every file it held but the one removal that may have been under
// way, touches nothing else there, and fails naming the folder and saying the rest was removed. An
// attempt whose delete was past the folder before it could be moved proves nothing and is made again.
TEST(ApplicationJobsDaemonTest, AFolderMovedAwayDuringTheDeleteIsNamedAndKeepsWhatItHeld) {
  testing::TempDir dir("velk-apps-jobs");
  testing::write_file(dir / "outside/keep", "kept");
  testing::make_wide_tree(dir / "outside/own", 4, 10);
  const auto outside = testing::tree_contents(dir / "outside");
  testing::FakeCloud cloud;
  testing::DaemonProcess daemon;
  testing::prepare_registered_daemon(daemon, cloud, dir.path(), "velk-apps", "5");
  daemon.env("ONDREL_HOME", (dir / "home").string()).start();
  ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();
  int job = 0;
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to a folder outside put in its place" : "another folder put in its place");
    bool made = false;
    for (int attempt = 1; attempt <= 5 && !made; ++attempt) {
      const std::string slug = "moving-" + std::to_string(++job);
      const fs::path project = dir / "home/.velk_data/Projects" / slug;
      testing::write_file(project / "index.html", "<p>app</p>");
      testing::make_wide_tree(project / "src", 5, 100);
      testing::make_wide_tree(project / "big", 100, 195);
      const std::string id = "job-" + slug;
      testing::script_remote_job(cloud, id, "delete-application",
                                 R"({"applicationId":"app-1","projectSlug":")" + slug + R"("})");
      const fs::path went = dir / ("big-" + slug);
      const auto held = testing::rename_held_below_while_stopped(
          daemon.pid(), project / "big", went, link ? std::optional<fs::path>(dir / "outside") : std::nullopt);
      made = held.has_value();
      ASSERT_TRUE(wait_for_cloud([&] { return job_report(cloud, id).has_value(); }, kReportIn))
          << daemon.stdout_so_far();
      if (!made) continue;
      const auto report = *job_report(cloud, id);
      EXPECT_EQ(report.value("state", ""), "failed") << report.dump();
      EXPECT_EQ(report.value("summary", ""),
                foundation::truncate_text("Delete app failed on velk-apps: I/O error: the folder " +
                                              (fs::canonical(project.parent_path()) / slug / "big").string() +
                                              " moved away during the removal; the rest was removed",
                                          200));
      EXPECT_FALSE(fs::exists(fs::symlink_status(project)));
      ASSERT_TRUE(fs::is_directory(went));
      EXPECT_GE(testing::files_below(went) + 1, *held) << "of " << *held << " files held";
      EXPECT_EQ(testing::tree_contents(dir / "outside"), outside);
    }
    EXPECT_TRUE(made) << "the delete was past the folder every time before it could be moved";
  }
  daemon.stop();
}

// The daemon run as it is and with every call newer than an old kernel or sandbox profile refused
// (EPERM, ENOSYS): the delete job removes every file and folder of the project, links as links,
// and reports so; the project beside it and what a link leads to are untouched.
class RefusedCallsJobsDaemonTest : public ::testing::TestWithParam<int> {};

TEST_P(RefusedCallsJobsDaemonTest, TheDeleteRemovesTheWholeProjectAndNothingElse) {
  testing::TempDir dir("velk-apps-jobs");
  const fs::path projects = dir / "home/.velk_data/Projects";
  for (int i = 0; i < 30; ++i) {
    testing::write_file(projects / "demo" / (i < 10 ? "" : i < 20 ? "src" : "src/deep/er") / ("file" + std::to_string(i)), "x");
  }
  fs::create_directories(projects / "demo/empty/folder");
  testing::write_file(projects / "kept/index.html", "<p>kept</p>");
  fs::create_directory_symlink(projects / "kept", projects / "demo/link-to-kept");
  fs::create_symlink(projects / "kept/index.html", projects / "demo/src/link-to-index");
  const auto reported = delete_demo_project(testing::newer_calls_refused_launcher(GetParam()), dir);
  ASSERT_TRUE(reported);
  const auto& report = *reported;
  EXPECT_EQ(report.value("state", ""), "succeeded") << report.dump();
  EXPECT_EQ(report.value("summary", ""),
            "Application 'app-1' deleted on velk-apps; project directory " + (projects / "demo").string() + " removed.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(projects / "demo")));
  EXPECT_EQ(testing::read_file(projects / "kept/index.html"), "<p>kept</p>");
}

INSTANTIATE_TEST_SUITE_P(NewerCalls, RefusedCallsJobsDaemonTest, ::testing::ValuesIn(testing::kNewerCallRefusals),
                         testing::refusal_name);

// File systems that hold every request, mounted in projects that are deleted: one inside a project
// whose lookups are held, one on a project folder itself whose every stat (its root's included) is
// held, which another project's folder is a link to. The deletes ask them nothing, so these jobs
// and the next one report, and telemetry goes on being posted, all while both file systems still
// hold.
TEST(ApplicationJobsDaemonTest, HeldFileSystemsInDeletedProjectsHoldNoJobNorTick) {
  testing::TempDir dir("velk-apps-jobs");
  const fs::path project = dir / "home/.velk_data/Projects/held";
  fill_project(project);
  const fs::path whole = dir / "home/.velk_data/Projects/whole";
  testing::FakeCloud cloud;
  testing::DaemonProcess daemon;
  // Gone before the daemon: a request its server has taken holds even a killed process until the
  // server ends.
  testing::SlowFuse inside(project / "data", "lookup");
  ASSERT_TRUE(inside.mounted()) << inside.output();
  testing::SlowFuse on(whole, "getattr");
  ASSERT_TRUE(on.mounted()) << on.output();
  testing::prepare_registered_daemon(daemon, cloud, dir.path(), "velk-apps", "5");
  daemon.env("ONDREL_HOME", (dir / "home").string()).start();
  ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();
  testing::script_remote_job(cloud, "job-d", "delete-application", R"({"applicationId":"app-1","projectSlug":"held"})");
  testing::script_remote_job(cloud, "job-w", "delete-application", R"({"applicationId":"app-3","projectSlug":"whole"})");
  const fs::path linked = dir / "home/.velk_data/Projects/linked";
  fs::create_directory_symlink(whole, linked);
  testing::script_remote_job(cloud, "job-l", "delete-application", R"({"applicationId":"app-4","projectSlug":"linked"})");
  testing::script_remote_job(cloud, "job-u", "unpublish-application", R"({"applicationId":"app-2"})");
  const auto posts = [&] { return cloud.requests_on(std::string(kTelemetrySent)).size(); };
  ASSERT_TRUE(wait_for_cloud(
      [&] {
        return job_report(cloud, "job-d") && job_report(cloud, "job-w") && job_report(cloud, "job-l") &&
               job_report(cloud, "job-u");
      },
      kReportIn))
      << daemon.stdout_so_far() << inside.output() << on.output();
  const std::size_t posted = posts();
  EXPECT_TRUE(wait_for_cloud([&] { return posts() >= posted + 2; }, kReportIn)) << daemon.stdout_so_far();
  EXPECT_EQ(job_report(cloud, "job-d")->value("summary", ""), left_mount_summary(project / "data"));
  EXPECT_EQ(job_report(cloud, "job-w")->value("summary", ""), left_mount_summary(whole));
  // The link goes as a link; what it led to is asked nothing.
  EXPECT_EQ(job_report(cloud, "job-l")->value("summary", ""),
            "Application 'app-4' deleted on velk-apps; project directory " + linked.string() + " removed.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
  EXPECT_EQ(job_report(cloud, "job-u")->value("summary", ""),
            "Application 'app-2' had no active tunnel on velk-apps; cloud state cleared.");
  EXPECT_FALSE(fs::exists(project / "index.html"));
  EXPECT_FALSE(fs::exists(project / "src"));
  daemon.stop();
}

}  // namespace
}  // namespace velk::daemon::apps
