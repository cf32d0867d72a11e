#include "daemon/bridges/shell_bridge.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/error_debug_form.h"
#include "daemon/foundation/log.h"

namespace velk::daemon::bridges {

namespace log = foundation::log;
using cloud::CloudEndpointId;
using foundation::DaemonError;

namespace {

// How long the report of an ended shell waits for the rest of its output in the pipes.
constexpr std::chrono::seconds kEndedOutputWait{1};

template <class Body>
cloud::CloudResult<void> post_to_session(const foundation::CloudSyncConfig& config, CloudEndpointId id,
                                         std::string_view device_id, std::string_view session_id, const Body& body,
                                         std::string_view credential) {
  const auto& endpoint = cloud::cloud_endpoint(id);
  return cloud::signed_request_no_content(config, endpoint.method,
                                          cloud::fill_path_template(endpoint.path_template, {device_id, session_id}),
                                          body, credential);
}

foundation::Status post_state(const foundation::CloudSyncConfig& config, std::string_view device_id,
                              cloud::CloudBridgeState& state, std::string_view session_id,
                              const UpdateShellSessionStateRequest& report) {
  return cloud::device_authenticated_cloud_call(config, state, [&](const std::string& credential) {
    return post_shell_session_state(config, device_id, session_id, report, credential);
  });
}

// Posts the session's queued chunks, one request each, in order, until the queue is empty or the
// time is up; false when a post failed (that chunk is dropped, the rest wait for the next pass).
bool drain_session_output(const foundation::CloudSyncConfig& config, std::string_view device_id,
                          cloud::CloudBridgeState& state, std::string_view session_id,
                          ActiveBrowserShellSession& session,
                          std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  while (!until || foundation::WaitClock::now() < *until) {
    auto chunk = session.output().try_pop();
    if (!chunk) break;
    if (chunk->content.empty()) continue;
    const AppendShellSessionOutputRequest body{std::move(chunk->content), std::move(chunk->stream)};
    auto posted = cloud::device_authenticated_cloud_call(config, state, [&](const std::string& credential) {
      return post_shell_session_output(config, device_id, session_id, body, credential);
    });
    if (!posted) {
      log::warn("failed to stream browser shell output to velk Cloud",
                {{"error", foundation::debug_form(posted.error())},
                 {"device_id", std::string(device_id)},
                 {"session_id", std::string(session_id)}});
      return false;
    }
  }
  return true;
}

// An ended shell's last output: nothing it started is left to keep the pipes open (its keeper
// ended them all before it ended itself), and what the readers still take from the pipes is
// posted while they finish, for at most kEndedOutputWait from the exit check.
void drain_ended_session_output(const foundation::CloudSyncConfig& config, std::string_view device_id,
                                cloud::CloudBridgeState& state, std::string_view session_id,
                                ActiveBrowserShellSession& session, std::chrono::steady_clock::time_point checked) {
  session.end_tree();
  const auto deadline = checked + kEndedOutputWait;
  while (true) {
    const bool stopped = session.output().wait_for_readers(deadline);
    if (!drain_session_output(config, device_id, state, session_id, session)) return;
    if (stopped || foundation::WaitClock::now() >= deadline) return;
  }
}

UpdateShellSessionStateRequest report(std::string state, std::string summary) {
  return {std::move(state), std::move(summary)};
}

UpdateShellSessionStateRequest ended_report(const BrowserShellExit& exit) {
  if (exit.state == BrowserShellExit::State::Unknown) {
    return report("failed", "Failed to inspect browser shell session state: " + exit.error);
  }
  if (exit.status.success()) return report("closed", "Browser shell session exited.");
  return report("failed", fmt::format("Browser shell session exited with status {}.", exit.status.to_string()));
}

struct NothingToPost {};
using CommandOutcome = std::variant<UpdateShellSessionStateRequest, NothingToPost, DaemonError>;

CommandOutcome carry_out(ShellBridgeSessions& table, const ClaimShellSessionCommandResponse& command,
                         std::string_view device_id) {
  const auto not_active = [] { return report("failed", "Browser shell session is not active on the device."); };
  const auto done = [](const foundation::Status& status) -> CommandOutcome {
    if (!status) return status.error();
    return NothingToPost{};
  };
  if (command.kind == "start") {
    auto started = start_browser_shell_session(table.sessions, command.session_id, command.shell, command.columns,
                                               command.rows, table.start_blocking);
    if (!started) return started.error();
    return report("active", "Browser shell session connected.");
  }
  if (command.kind == "input" || command.kind == "resize") {
    const auto found = table.sessions.find(command.session_id);
    if (found == table.sessions.end()) return not_active();
    if (command.kind == "resize") return done(apply_browser_shell_resize(found->second->input_fd(), command.columns, command.rows));
    if (!command.data || command.data->empty()) return NothingToPost{};
    return done(write_browser_shell_input(found->second->input_fd(), *command.data));
  }
  if (command.kind == "close") {
    terminate_browser_shell_session(table.sessions, command.session_id);
    return report("closed", "Browser shell session closed by velk Cloud.");
  }
  log::warn("received unsupported velk Cloud browser shell command", {{"device_id", std::string(device_id)},
                                                                      {"session_id", command.session_id},
                                                                      {"command_id", command.command_id},
                                                                      {"command_kind", command.kind}});
  return report("failed", fmt::format("Unsupported browser shell command '{}'.", command.kind));
}

}  // namespace

cloud::CloudResult<std::optional<ClaimShellSessionCommandResponse>> claim_next_shell_session_command(
    const foundation::CloudSyncConfig& config, std::string_view device_id, std::string_view credential) {
  const auto& endpoint = cloud::cloud_endpoint(CloudEndpointId::ShellSessionClaimNext);
  return cloud::signed_request_json_or_none<ClaimShellSessionCommandResponse>(
      config, endpoint.method, cloud::fill_path_template(endpoint.path_template, {device_id}),
      common::json::Value::object(), credential);
}

cloud::CloudResult<void> post_shell_session_output(const foundation::CloudSyncConfig& config,
                                                   std::string_view device_id, std::string_view session_id,
                                                   const AppendShellSessionOutputRequest& chunk,
                                                   std::string_view credential) {
  return post_to_session(config, CloudEndpointId::ShellSessionChunks, device_id, session_id, chunk, credential);
}

cloud::CloudResult<void> post_shell_session_state(const foundation::CloudSyncConfig& config,
                                                  std::string_view device_id, std::string_view session_id,
                                                  const UpdateShellSessionStateRequest& state,
                                                  std::string_view credential) {
  return post_to_session(config, CloudEndpointId::ShellSessionState, device_id, session_id, state, credential);
}

void flush_browser_shell_sessions(const foundation::CloudSyncConfig& config, std::string_view device_id,
                                  cloud::CloudBridgeState& state, ShellBridgeSessions& table) {
  // A pass posts output for at most the table's pass_post_time in all: shells that write faster
  // than the posts go out (however many) must not keep the pass from its claim, nor from the
  // commands that would stop them (Ctrl-C, "close"). Each session gets an equal part of the time left
  // when its turn comes, so a quiet one leaves its part to those after it. Where a pass runs out of
  // time, the next one starts with the session after, so a slow cloud starves none of them.
  BrowserShellSessions& sessions = table.sessions;
  std::vector<std::string> ids;
  for (const auto& [id, session] : sessions) ids.push_back(id);
  if (table.flush_stopped_at) std::ranges::rotate(ids, std::ranges::upper_bound(ids, *table.flush_stopped_at));
  table.flush_stopped_at.reset();
  const auto deadline = foundation::WaitClock::now() + table.pass_post_time;
  std::vector<std::pair<std::string, UpdateShellSessionStateRequest>> ended;
  for (std::size_t turn = 0; turn < ids.size(); ++turn) {
    const std::string& id = ids[turn];
    const auto found = sessions.find(id);
    if (found == sessions.end()) continue;
    ActiveBrowserShellSession& session = *found->second;
    if (const auto now = foundation::WaitClock::now(); now < deadline) {
      const auto left = static_cast<std::chrono::steady_clock::rep>(ids.size() - turn);
      drain_session_output(config, device_id, state, id, session, now + (deadline - now) / left);
      if (foundation::WaitClock::now() >= deadline) table.flush_stopped_at = id;
    }
    const BrowserShellExit exit = check_browser_shell_exit(session);
    if (exit.state == BrowserShellExit::State::Running) continue;
    drain_ended_session_output(config, device_id, state, id, session, foundation::WaitClock::now());
    ended.emplace_back(id, ended_report(exit));
  }
  for (const auto& [id, outcome] : ended) {
    terminate_browser_shell_session(sessions, id);
    if (auto posted = post_state(config, device_id, state, id, outcome); !posted) {
      log::warn("failed to publish terminal browser shell state", {{"error", foundation::debug_form(posted.error())},
                                                                   {"device_id", std::string(device_id)},
                                                                   {"session_id", id}});
    }
  }
}

void process_claimed_shell_command(const foundation::CloudSyncConfig& config, std::string_view device_id,
                                   cloud::CloudBridgeState& state, ShellBridgeSessions& table,
                                   const ClaimShellSessionCommandResponse& command) {
  CommandOutcome outcome = carry_out(table, command, device_id);
  if (auto* to_post = std::get_if<UpdateShellSessionStateRequest>(&outcome)) {
    if (auto posted = post_state(config, device_id, state, command.session_id, *to_post); !posted) {
      log::warn("failed to publish browser shell command state", {{"error", foundation::debug_form(posted.error())},
                                                                  {"device_id", std::string(device_id)},
                                                                  {"session_id", command.session_id},
                                                                  {"command_id", command.command_id}});
    }
    return;
  }
  if (auto* error = std::get_if<DaemonError>(&outcome)) {
    log::warn("browser shell command failed locally", {{"error", foundation::debug_form(*error)},
                                                        {"device_id", std::string(device_id)},
                                                        {"session_id", command.session_id},
                                                        {"command_id", command.command_id}});
    terminate_browser_shell_session(table.sessions, command.session_id);
    // A failure of this report is dropped unlogged.
    std::ignore = post_state(config, device_id, state, command.session_id, report("failed", error->to_string()));
  }
}

foundation::Status tick_cloud_shell_bridge(const foundation::RuntimeDaemonConfig& config, ShellBridgeSessions& table) {
  if (!config.cloud) {
    shutdown_all_browser_shell_sessions(table.sessions);
    return {};
  }
  auto identity = VELK_TRY(cloud::load_cloud_bridge_identity_state(config));
  if (!identity) {
    shutdown_all_browser_shell_sessions(table.sessions);
    return {};
  }
  auto& [device_id, state] = *identity;
  if (table.device_id != device_id) shutdown_all_browser_shell_sessions(table.sessions);
  table.device_id = device_id;
  const foundation::CloudSyncConfig& cloud_config = *config.cloud;

  flush_browser_shell_sessions(cloud_config, device_id, state, table);
  auto claimed = VELK_TRY(cloud::device_authenticated_cloud_call(cloud_config, state, [&](const std::string& credential) {
    return claim_next_shell_session_command(cloud_config, device_id, credential);
  }));
  if (!claimed) return {};
  log::info("claimed velk Cloud browser shell command", {{"device_id", device_id},
                                                         {"session_id", claimed->session_id},
                                                         {"command_id", claimed->command_id},
                                                         {"kind", claimed->kind}});
  process_claimed_shell_command(cloud_config, device_id, state, table, *claimed);
  return {};
}

std::function<foundation::Status()> make_shell_bridge_pass(foundation::RuntimeDaemonConfig config,
                                                           BlockingTaskStarter start_blocking) {
  auto table = std::make_shared<ShellBridgeSessions>(std::move(start_blocking));
  return [config = std::move(config), table] { return tick_cloud_shell_bridge(config, *table); };
}

}  // namespace velk::daemon::bridges
