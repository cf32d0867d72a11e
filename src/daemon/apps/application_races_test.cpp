// The application jobs against an agent account that swaps a folder of its home for a link to a
// folder it may not touch, in a tight loop on a second thread, while placeholder, publish and
// delete jobs run: nothing outside the home is written, removed or served.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/apps/application_folders.h"
#include "daemon/apps/application_jobs.h"
#include "daemon/apps/application_publisher.h"
#include "daemon/apps/application_tunnels.h"
#include "daemon/apps/apps_test_support.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/log_capture.h"
#include "testing/raw_http_client.h"

namespace velk::daemon::apps {
namespace {
namespace fs = std::filesystem;
using test::job_with_payload;

// Rounds per swapped folder; each round runs one placeholder, one publish and one delete job.
constexpr int kRounds = 110;
constexpr std::string_view kSecret = "OUTSIDE-SECRET";

// Every entry below `dir` (links not followed) with its content: what "unchanged" compares.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    const std::string name = fs::relative(it->path(), dir).string();
    if (fs::is_regular_file(status)) {
      out[name] = testing::read_file(it->path());
    } else if (fs::is_symlink(status)) {
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    } else {
      out[name] = "<dir>";
    }
  }
  return out;
}

// Swaps `place` with a link to `target` by atomic exchanges until stopped. When a job removed one
// of the two (the folder or the link), it is put back: a folder of its own for the agent, and the
// link.
class Swapper {
 public:
  Swapper(fs::path place, fs::path target)
      : place_(std::move(place)), spare_(place_.string() + ".swap"), target_(std::move(target)) {
    fs::create_directory_symlink(target_, spare_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (::renameat2(AT_FDCWD, place_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE) == 0) {
          swaps_.fetch_add(1);
        } else {
          repair();
        }
      }
    });
  }
  ~Swapper() { stop(); }
  // Stops, and leaves the folder in its place.
  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    repair();
    if (is_link(place_)) ::renameat2(AT_FDCWD, place_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE);
  }
  long swaps() const { return swaps_.load(); }

 private:
  static bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }
  static bool missing(const fs::path& path) { return !fs::exists(fs::symlink_status(path)); }
  void repair() {
    if (is_link(place_) && is_link(spare_)) ::unlink(spare_.c_str());
    for (const auto& [name, other] : {std::pair{place_, spare_}, std::pair{spare_, place_}}) {
      if (!missing(name)) continue;
      if (is_link(other)) {
        ::mkdir(name.c_str(), 0755);
      } else {
        ::symlink(target_.c_str(), name.c_str());
      }
    }
  }

  fs::path place_, spare_, target_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

class ApplicationRaces : public ::testing::Test {
 protected:
  ApplicationRaces() {
    config_.api_base_url = cloud_.base_url();
    config_.prototype_access_key = cloud_.prototype_access_key();
    config_.bridge_state_path = home_.root() / "cloud-bridge-state.json";
    config_.outbox_path = home_.root() / "cloud-outbox.json";
    config_.request_timeout = std::chrono::seconds(10);
    cloud::CloudBridgeState state;
    state.device_id = "dev-1";
    state.device_credential = cloud_.issue_credential();
    EXPECT_TRUE(cloud::save_cloud_bridge_state(config_.bridge_state_path, state));
    // The folder the agent may not touch, shaped like each level of the home so that any job
    // walking through a link there finds what it looks for.
    for (const fs::path at : {"victim", "projects/app", "velk/Projects/app"}) {
      testing::write_file(outside() / at / "index.html", std::string(kSecret) + " page");
      testing::write_file(outside() / at / "secret.txt", std::string(kSecret));
    }
    fs::create_directories(outside() / "velk/Sessions");
    EXPECT_TRUE(resolve_application_velk_root());
    testing::write_file(home_.projects() / "app" / "index.html", "<p>mine</p>");
    before_ = snapshot(outside());
  }
  ~ApplicationRaces() override { (void)application_publisher().unpublish_sync("app-1"); }

  fs::path outside() const { return home_.root() / "outside"; }

  std::optional<std::uint16_t> last_server_port() const {
    static const std::regex kAddr("started local app server .*local_addr=127\\.0\\.0\\.1:([0-9]+)");
    std::optional<std::uint16_t> port;
    for (const auto& line : logs_.lines()) {
      std::smatch m;
      if (std::regex_search(line, m, kAddr)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    return port;
  }

  // One placeholder, one publish (and what its server answers) and one delete job.
  void run_round() {
    const std::string placeholder = R"({"applicationId":"app-1","applicationName":"A","projectSlug":"app"})";
    (void)materialize_application_placeholder(job_with_payload(placeholder), "dev");
    const auto publish_job =
        job_with_payload(R"({"applicationId":"app-1","tunnelId":"t","publicSlug":"s","localPort":1,"projectSlug":"app"})");
    auto state = cloud::load_cloud_bridge_state(config_.bridge_state_path);
    ASSERT_TRUE(state);
    auto published = cloud::device_authenticated_cloud_call(
        config_, *state, [&](const std::string& credential) -> cloud::CloudResult<reports::CloudJobCompletion> {
          auto done = run_publish_application_job(config_, "dev-1", publish_job, "dev", credential);
          if (!done) return cloud::cloud_failure(done.error().to_string());
          return std::move(*done);
        });
    if (published) {
      ++published_;
      const auto port = last_server_port();
      ASSERT_TRUE(port);
      for (const char* target : {"/", "/secret.txt", "/index.html"}) {
        const auto reply = testing::raw_http_exchange(*port, "GET", target);
        ASSERT_TRUE(reply) << target;
        if (reply->body.find(kSecret) != std::string::npos) ++served_outside_;
      }
    }
    (void)delete_application(job_with_payload(R"({"applicationId":"app-1","projectSlug":"app"})"), "dev");
  }

  void race(const fs::path& place, const fs::path& target) {
    Swapper swapper(place, target);
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_NO_FATAL_FAILURE(run_round()) << "round " << i;
    }
    swapper.stop();
    const auto after = snapshot(outside());
    std::fprintf(stderr, "%d rounds, %ld swaps, %d publishes served, %d answers from outside, outside %s\n", kRounds,
                 swapper.swaps(), published_, served_outside_, after == before_ ? "unchanged" : "CHANGED");
    EXPECT_GT(swapper.swaps(), kRounds);
    EXPECT_EQ(served_outside_, 0);
    EXPECT_EQ(after, before_);
  }

  test::ScratchHome home_;
  testing::LogCapture logs_;
  testing::FakeCloud cloud_;
  foundation::CloudSyncConfig config_;
  ScopedApplicationPublisher publisher_{tunnel::SupervisorTimings{}};
  std::map<std::string, std::string> before_;
  int published_ = 0;
  int served_outside_ = 0;
};

TEST_F(ApplicationRaces, TheProjectFolderSwappedForALink) {
  race(home_.projects() / "app", outside() / "victim");
}

TEST_F(ApplicationRaces, ProjectsSwappedForALink) {
  race(home_.projects(), outside() / "projects");
}

TEST_F(ApplicationRaces, VelkDataSwappedForALink) {
  race(home_.home() / ".velk_data", outside() / "velk");
}

}  // namespace
}  // namespace velk::daemon::apps
