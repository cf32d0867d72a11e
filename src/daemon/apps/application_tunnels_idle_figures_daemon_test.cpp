// For the figures only: the CPU time and thread starts of a built velk-daemon with 32 published
// applications idle, beside other builds of it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "daemon/cloud/cloud_bridge_state.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/post_gaps.h"
#include "testing/temp_dir.h"

#include "daemon/apps/application_tunnels_daemon_test_support.h"

namespace velk::daemon::apps {
namespace {
using namespace test;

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
