#pragma once
// The fixture the in-process shell bridge tests share: a device with its credential against the
// fake cloud, a fake `script` first on PATH, passes run on the test's thread, and what the fake
// cloud received, by session.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/bridges/shell_bridge.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "testing/bridge_device.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/shell_fixtures.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges::test_support {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using testing::FakeCloudResponse;

inline constexpr std::string_view kShellClaimRoute = "POST /api/v1/devices/{}/shell-sessions/claim-next";
inline constexpr std::string_view kShellChunkRoute = "POST /api/v1/devices/{}/shell-sessions/{}/chunks";
inline constexpr std::string_view kShellStateRoute = "POST /api/v1/devices/{}/shell-sessions/{}/state";

inline Json command(std::string session, std::string kind, Json extra = Json::object()) {
  Json c = {{"sessionId", std::move(session)}, {"commandId", "c-" + kind}, {"kind", std::move(kind)}, {"shell", ""}};
  c.update(extra);
  return c;
}

// A session's report and output as the fake cloud received them.
struct Posted {
  std::string path;
  Json body;
};

class ShellBridgeTest : public ::testing::Test {
 protected:
  ShellBridgeTest() {
    config_ = testing::bridge_device_config(cloud_, state_.path(), "velk-shell");
    save_device("device-1");
    testing::install_fake_script(bin_);
    env_.set("PATH", bin_.path_with_bin_first());
  }

  void save_device(std::optional<std::string> device_id) {
    cloud::CloudBridgeState state;
    state.device_id = std::move(device_id);
    state.device_credential = credential_;
    ASSERT_TRUE(cloud::save_cloud_bridge_state(config_.cloud->bridge_state_path, state));
  }

  // Shells run directly: PATH holds no `script`.
  void without_script() { env_.set("PATH", empty_.path().string()); }

  void queue(const Json& c) { cloud_.script(std::string(kShellClaimRoute), FakeCloudResponse::json(200, c.dump())); }

  void pass() {
    auto done = tick_cloud_shell_bridge(config_, *table_);
    EXPECT_TRUE(done) << done.error().to_string();
  }
  // Queues the command and runs the pass that claims it.
  void run(const Json& c) {
    queue(c);
    pass();
  }
  // Passes until `done` holds; false after 30 s.
  bool pass_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      pass();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<Posted> posted(std::string_view route) const {
    std::vector<Posted> out;
    for (const auto& r : cloud_.requests_on(route)) {
      EXPECT_EQ(r.signature_valid, true) << r.path;
      out.push_back({r.path, Json::parse(r.body)});
    }
    return out;
  }
  std::vector<Json> states_of(const std::string& session) const {
    std::vector<Json> out;
    for (const auto& p : posted(kShellStateRoute)) {
      if (p.path == "/api/v1/devices/device-1/shell-sessions/" + session + "/state") out.push_back(p.body);
    }
    return out;
  }
  // The session's output as posted, every chunk's content joined; with `stream`, only that stream's.
  std::string output_of(const std::string& session, std::string_view stream = "") const {
    std::string out;
    for (const auto& p : posted(kShellChunkRoute)) {
      if (p.path != "/api/v1/devices/device-1/shell-sessions/" + session + "/chunks") continue;
      if (!stream.empty() && p.body["stream"] != stream) continue;
      out += p.body["content"].get<std::string>();
    }
    return out;
  }
  bool output_has(const std::string& session, std::string_view text) const {
    return output_of(session).find(text) != std::string::npos;
  }
  // Starts the shell and passes until its output shows "{label}:{pid}"; the pid.
  pid_t start_and_read_pid(const std::string& session, const std::string& shell, const std::string& label) {
    run(command(session, "start", {{"shell", shell}}));
    EXPECT_TRUE(pass_until([&] { return testing::pid_after(output_of(session), label) > 0; })) << output_of(session);
    return testing::pid_after(output_of(session), label);
  }

  static Json state(std::string s, std::string summary) { return {{"state", std::move(s)}, {"summary", std::move(summary)}}; }

  testing::LogCapture logs_;
  testing::TempDir state_{"velk-shell-state"};
  testing::TempDir empty_{"velk-shell-nopath"};
  testing::FakeCloud cloud_;
  std::string credential_ = cloud_.issue_credential();
  testing::FakeBin bin_;
  testing::ScopedEnv env_;
  testing::ShellFixtures shells_;
  foundation::RuntimeDaemonConfig config_;
  // Reader tasks on threads of their own, joined after the table has let them go.
  std::mutex readers_mutex_;
  std::vector<std::jthread> readers_;
  std::unique_ptr<ShellBridgeSessions> table_ = std::make_unique<ShellBridgeSessions>([this](std::function<void()> work) {
    std::lock_guard lock(readers_mutex_);
    readers_.emplace_back(std::move(work));
  });
};

}  // namespace velk::daemon::bridges::test_support
