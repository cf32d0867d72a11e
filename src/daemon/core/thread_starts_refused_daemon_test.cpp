// The built velk-daemon when a task limit is reached after start-up: no thread or process can be
// started any more. What needed one fails or waits and says so; the daemon lives on and keeps
// posting telemetry, and once threads can be had again all goes on as before.
#include <signal.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/jobs/job_test_support.h"
#include "testing/cloud_routes.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"

namespace velk::daemon::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloudResponse;

using velk::testing::kTelemetryRoute;

// A loopback listener the daemon's network probe connects to.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 64);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The probe target is a name, looked up on a thread of its own on every tick.
TEST(ThreadStartsRefusedDaemonTest, TheDaemonLivesAndPostsTelemetryWhileNoThreadCanStart) {
  testing::TempDir dir{"velk-threads-refused"};
  testing::FakeCloud cloud;
  Listener probed;
  dir.write("bootstrap-state.json", jobs::test::bootstrap_json());
  cloud::CloudBridgeState state;
  state.device_id = "device-1";
  state.device_credential = cloud.issue_credential();
  ASSERT_TRUE(cloud::save_cloud_bridge_state(dir / "runtime/cloud-bridge-state.json", state));
  cloud.set_default(std::string(kTelemetryRoute),
                    FakeCloudResponse::json(200, R"({"deviceId":"device-1","acceptedAtIso":"2026-01-01T00:00:00Z",)"
                                                 R"("latestHealth":"healthy","queuedJobCount":0,"queuedTurnCount":0})"));
  testing::DaemonProcess daemon;
  daemon.state_in(dir.path())
      .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
      .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
      .args({"--state-path", (dir / "bootstrap-state.json").string(), "--network-probe-target",
             "localhost:" + std::to_string(probed.port), "--work-discovery-interval-seconds", "5"})
      .launched_through({(std::filesystem::path(VELK_TESTING_BIN_DIR) / "threads-refused").string()});
  daemon.start();
  // Posts come on the daemon's ticks, whatever it writes meanwhile: looked at every 50 ms.
  const auto posts_past = [&](std::size_t count) {
    for (auto waited = 0ms; waited < 120s && daemon.running(); waited += 50ms) {
      if (cloud.request_count(kTelemetryRoute) >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cloud.request_count(kTelemetryRoute) >= count;
  };
  // Refused from the second post on: by then the first tick has started all it starts once per
  // process (the tunnels' re-publishing), which a refusal would end, and say so, as abnormal.
  const bool posted = posts_past(2);
  if (!posted && daemon.stderr_so_far().find("cannot put the filter in place") != std::string::npos) {
    GTEST_SKIP() << "no seccomp listener here: " << daemon.stderr_so_far();
  }
  ASSERT_TRUE(posted) << daemon.stdout_so_far() << daemon.stderr_so_far();

  ::kill(daemon.pid(), SIGUSR1);
  ASSERT_TRUE(daemon.wait_for_output("threads-refused: starts refused", 30s)) << daemon.stderr_so_far();
  const std::size_t before = cloud.request_count(kTelemetryRoute);
  // Three ticks, each with its probe's lookup refused a thread.
  EXPECT_TRUE(posts_past(before + 3)) << daemon.stdout_so_far() << daemon.stderr_so_far();
  EXPECT_TRUE(daemon.running());

  ::kill(daemon.pid(), SIGUSR2);
  ASSERT_TRUE(daemon.wait_for_output("threads-refused: starts allowed", 30s)) << daemon.stderr_so_far();
  EXPECT_TRUE(posts_past(cloud.request_count(kTelemetryRoute) + 1));
  auto result = daemon.stop();
  EXPECT_EQ(result.out.find("ended abnormally"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace velk::daemon::core
