#pragma once
// For the work loop tests: subsystems whose answers a test scripts and counts, a clock that records
// its sleeps, and a loop over them with a manual executor and captured logs.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/manual_executor.h"
#include "daemon/core/subsystems_test_support.h"
#include "daemon/core/work_loop.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"

namespace velk::daemon::core::test {

using foundation::RuntimeDaemonConfig;
using std::chrono::seconds;

// Records every sleep instead of waiting.
class RecordingClock final : public foundation::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return {}; }
  std::chrono::steady_clock::time_point steady_now() override { return {}; }
  void sleep_for(std::chrono::nanoseconds d) override { sleeps.push_back(d); }
  std::vector<std::chrono::nanoseconds> sleeps;
};

template <class T>
using Script = std::deque<Result<std::optional<T>>>;

// Subsystems whose answers the test scripts; each call is counted. An empty script answers
// "no outcome".
struct FakeSubsystems {
  std::vector<std::string> health_calls;  // "record" / "collect"
  bool health_fails = false;
  AutoRecoveryOutcome recovery;
  int recovery_calls = 0;
  Script<CloudSyncOutcome> syncs;
  int sync_calls = 0;
  Script<CloudJobOutcome> jobs;
  std::vector<JobPassInputs> job_inputs;
  std::vector<SyncPassInputs> sync_inputs;
  Script<CloudGatewayTurnOutcome> turns;
  std::vector<GatewayTurnPassInputs> turn_inputs;
  int republish_calls = 0;
  std::function<void()> on_job_pass;  // once, at the start of the next job pass
  std::deque<Status> shell_passes;
  int shell_pass_calls = 0;
  TaskExecutor* shell_bridge_executor = nullptr;
  int file_pass_calls = 0;
  bool sync_throws = false;
  bool turn_throws = false;

  template <class T>
  static Result<std::optional<T>> next(Script<T>& script) {
    if (script.empty()) return std::nullopt;
    auto r = std::move(script.front());
    script.pop_front();
    return r;
  }

  Subsystems wire() {
    Subsystems s = test::quiet_subsystems();
    auto health = [this](std::string kind) -> Result<RuntimeHealthSnapshot> {
      health_calls.push_back(kind);
      if (health_fails) return foundation::fail_message("probe broke");
      RuntimeHealthSnapshot snapshot;
      snapshot.generated_at_unix = health_calls.size();  // which tick took it
      return snapshot;
    };
    s.record_health_snapshot = [health](const RuntimeDaemonConfig&) { return health("record"); };
    s.collect_health_snapshot = [health](const RuntimeDaemonConfig&) { return health("collect"); };
    s.attempt_auto_recovery = [this](const RuntimeDaemonConfig&, const RuntimeHealthSnapshot&, RecoveryAttempts& a) {
      ++recovery_calls;
      a["x.service"] = 1;
      return recovery;
    };
    s.sync_cloud_bridge_blocking = [this](SyncPassInputs in) -> Result<std::optional<CloudSyncOutcome>> {
      ++sync_calls;
      sync_inputs.push_back(in);
      if (sync_throws) throw std::runtime_error("sync blew up");
      return next(syncs);
    };
    s.process_cloud_job_once_blocking = [this](JobPassInputs in) {
      job_inputs.push_back(in);
      if (auto hook = std::exchange(on_job_pass, nullptr)) hook();
      return next(jobs);
    };
    s.process_cloud_gateway_turn_once_blocking =
        [this](GatewayTurnPassInputs in) -> Result<std::optional<CloudGatewayTurnOutcome>> {
      turn_inputs.push_back(in);
      if (turn_throws) throw std::runtime_error("turn blew up");
      return next(turns);
    };
    s.bootstrap_published_application_tunnels = [this](foundation::CloudSyncConfig) { ++republish_calls; };
    s.make_shell_bridge_pass = [this](RuntimeDaemonConfig, TaskExecutor& executor) -> BridgePass {
      shell_bridge_executor = &executor;
      return [this] {
        ++shell_pass_calls;
        if (shell_passes.empty()) return Status{};
        auto r = shell_passes.front();
        shell_passes.pop_front();
        return r;
      };
    };
    s.make_file_bridge_pass = [this](RuntimeDaemonConfig) -> BridgePass {
      return [this] {
        ++file_pass_calls;
        return Status{};
      };
    };
    return s;
  }
};

inline CloudSyncOutcome synced(std::uint32_t jobs = 0) {
  return CloudSyncOutcome{"dev-1", "healthy", jobs, 0, 2, true};
}

inline CloudJobOutcome job(std::string id) { return CloudJobOutcome{id, "restart_service", "succeeded", false, false}; }

inline foundation::CloudSyncConfig cloud_config() {
  foundation::CloudSyncConfig cloud;
  cloud.api_base_url = "http://127.0.0.1:9";
  cloud.prototype_access_key = "k";
  return cloud;
}

class WorkLoopTest : public ::testing::Test {
 protected:
  WorkLoopTest() {
    env_.unset("VELK_ONDREL_DATA_ROOT");
    env_.unset("VELK_ONDREL_CLI_BIN_PATH");
    config_ = RuntimeDaemonConfig::defaults();
    config_.cloud = cloud_config();
  }

  WorkLoop& loop(LoopTiming timing = {seconds(15), 60, 4}) {
    loop_.emplace(config_, timing, fakes_.wire(), executor_, clock_, &tunnel_flag_);
    return *loop_;
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) loop_->tick();
  }

  testing::ScopedEnv env_;
  RuntimeDaemonConfig config_;
  FakeSubsystems fakes_;
  ManualExecutor executor_;
  RecordingClock clock_;
  std::atomic<bool> tunnel_flag_{false};
  testing::LogCapture logs_;
  std::optional<WorkLoop> loop_;
};

}  // namespace velk::daemon::core::test
