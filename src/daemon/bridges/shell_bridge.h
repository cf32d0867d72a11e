#pragma once
// The shell bridge's pass: forward the output of the running browser shells, report the shells
// that ended, then claim at most one shell command the cloud queued for the device and carry it
// out. The bridge task (core) runs the pass again and again on the blocking pool; the pass keeps
// its session table between runs, never writes the bridge state file and queues nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/bridges/browser_shell_session.h"
#include "daemon/bridges/shell_bridge_records.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/cloud_request_error.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"

namespace velk::daemon::bridges {

// POST "/api/v1/devices/{device_id}/shell-sessions/claim-next" with "{}"; none on 204.
cloud::CloudResult<std::optional<ClaimShellSessionCommandResponse>> claim_next_shell_session_command(
    const foundation::CloudSyncConfig& config, std::string_view device_id, std::string_view credential);

// POST ".../shell-sessions/{session_id}/chunks" and ".../state"; the answers are not read.
cloud::CloudResult<void> post_shell_session_output(const foundation::CloudSyncConfig& config,
                                                   std::string_view device_id, std::string_view session_id,
                                                   const AppendShellSessionOutputRequest& chunk,
                                                   std::string_view credential);
cloud::CloudResult<void> post_shell_session_state(const foundation::CloudSyncConfig& config,
                                                  std::string_view device_id, std::string_view session_id,
                                                  const UpdateShellSessionStateRequest& state,
                                                  std::string_view credential);

// What the bridge keeps between passes: the sessions, the device they were started for (a pass
// for another device id closes them, so no shell's output is posted as another device's), and
// how reader tasks are started.
struct ShellBridgeSessions {
  explicit ShellBridgeSessions(BlockingTaskStarter start_blocking) : start_blocking(std::move(start_blocking)) {}
  ShellBridgeSessions(const ShellBridgeSessions&) = delete;
  ShellBridgeSessions& operator=(const ShellBridgeSessions&) = delete;
  ~ShellBridgeSessions() { shutdown_all_browser_shell_sessions(sessions); }

  BrowserShellSessions sessions;
  std::optional<std::string> device_id;
  BlockingTaskStarter start_blocking;
  // The session whose output a pass was posting when its time ran out: the next pass starts after it.
  std::optional<std::string> flush_stopped_at;
  // How long a pass posts output, all sessions together.
  std::chrono::milliseconds pass_post_time{1'000};
};

// Posts the pending output of the sessions, ascending by id (starting after the session where the
// last pass ran out of time), for the table's pass_post_time in all, shared among them (the rest waits for the
// next pass), and reports (and removes) the sessions whose shells ended, each after its last
// output. Logs its failures.
void flush_browser_shell_sessions(const foundation::CloudSyncConfig& config, std::string_view device_id,
                                  cloud::CloudBridgeState& state, ShellBridgeSessions& table);

// Carries out one claimed command and posts its report, if it has one. Logs its failures.
void process_claimed_shell_command(const foundation::CloudSyncConfig& config, std::string_view device_id,
                                   cloud::CloudBridgeState& state, ShellBridgeSessions& table,
                                   const ClaimShellSessionCommandResponse& command);

// One pass. Without cloud settings, setup complete or a device id, every session is closed
// (unreported) and nothing is claimed.
foundation::Status tick_cloud_shell_bridge(const foundation::RuntimeDaemonConfig& config, ShellBridgeSessions& table);

// The pass the bridge task runs, over the task's own configuration copy and a session table of
// its own; output readers run as blocking tasks started through `start_blocking`.
std::function<foundation::Status()> make_shell_bridge_pass(foundation::RuntimeDaemonConfig config,
                                                           BlockingTaskStarter start_blocking);

}  // namespace velk::daemon::bridges
