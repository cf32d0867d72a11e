// The built velk-daemon in loop mode against the fake cloud, running the application jobs that
// the cloud queues.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "testing/bridge_device.h"
#include "testing/daemon_process.h"
#include "testing/descriptor_watch.h"
#include "testing/fake_cloud.h"
#include "testing/file_tree.h"
#include "testing/temp_dir.h"

namespace velk::daemon::apps {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kJobStatus = "POST /api/v1/devices/{}/jobs/{}/device-status";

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
  const auto reported = [&] { return !cloud.requests_on(std::string(kJobStatus)).empty(); };
  // 2,000 levels on a busy disk whose caches were dropped take long: the wait is for the report,
  // capped well inside ctest's limit only so that a fault still fails with what the daemon said.
  const auto deadline = std::chrono::steady_clock::now() + 200s;
  while (!reported() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(reported()) << daemon.stdout_so_far();
  const auto report = nlohmann::json::parse(cloud.requests_on(std::string(kJobStatus))[0].body);
  EXPECT_EQ(report.value("state", ""), "succeeded") << report.dump();
  EXPECT_EQ(report.value("summary", ""), "Application 'app-1' deleted on velk-apps; project directory " +
                                             project.string() + " removed.");
  EXPECT_FALSE(fs::exists(project));
  EXPECT_LT(descriptors.peak(), 200u);
  daemon.stop();
}

}  // namespace
}  // namespace velk::daemon::apps
