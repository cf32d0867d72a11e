#include "daemon/jobs/kanban_task.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/file_reader.h"
#include "common/redact.h"
#include "daemon/foundation/atomic_write_json.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_reading.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/gateway/ondrel_chat_turn.h"
#include "daemon/gateway/ondrel_sessions.h"
#include "daemon/updates/update_paths.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudJobCompletion;
using reports::CloudRemoteJob;

namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::trimmed;

// Far above a three-key state file.
constexpr std::size_t kSessionFileReadLimit = 64 * 1024;

std::string joined_or_none(const std::vector<std::string>& items, std::string_view separator) {
  return items.empty() ? "none" : foundation::joined(items, separator);
}

std::string or_default(const std::optional<std::string>& text, std::string_view fallback) {
  const std::string value = text ? trimmed(*text) : std::string();
  return value.empty() ? std::string(fallback) : value;
}

foundation::Status save_session(const fs::path& path, const std::string& session_id) {
  // Made 0640 from the start; a refused write is held, and the task goes on with its session.
  VELK_TRY(foundation::write_state_json(
      path, KanbanExecutionSessionState{.version = kKanbanSessionStateVersion, .session_id = session_id,
                                        .updated_at_unix = foundation::now_unix_seconds()}));
  return {};
}

// The stored id when the file holds a valid state; none when a new session is needed.
std::optional<std::string> stored_session_id(const fs::path& path) {
  auto text = foundation::read_state_text_if_present(path, {.limit = kSessionFileReadLimit});
  if (!text) {
    foundation::log::warn("Kanban execution session state was invalid; creating a new Ondrel session",
                          {{"path", path.string()}, {"error", text.error().reason}});
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  // A later build's file is kept: a session made here for want of its id is held in memory.
  foundation::kept_for_its_version(path, **text, {kKanbanSessionStateVersion});
  auto state = common::json::parse_record<KanbanExecutionSessionState>(**text);
  if (state && !foundation::trim_whitespace(state->session_id).empty()) return std::move(state->session_id);
  foundation::log::warn("Kanban execution session state was invalid; creating a new Ondrel session", {{"path", path.string()}});
  return std::nullopt;
}

}  // namespace

fs::path kanban_execution_session_path(const fs::path& setup_root) {
  const auto parent = updates::parent_folder(setup_root);
  return (parent ? *parent : setup_root) / "runtime" / "kanban-execution-session.json";
}

foundation::Result<std::string> resolve_or_create_kanban_execution_session(const fs::path& setup_root,
                                                                           const fs::path& cli_path) {
  const fs::path path = kanban_execution_session_path(setup_root);
  if (auto stored = stored_session_id(path)) return std::move(*stored);
  std::string created = VELK_TRY(gateway::create_ondrel_session_for_cloud(cli_path));
  VELK_TRY(save_session(path, created));
  return created;
}

std::string kanban_task_prompt(const ExecuteKanbanTaskPayload& task) {
  return fmt::format(
      "You are working on a kanban task from the {} project.\n"
      "Task: {}\n"
      "Description: {}\n"
      "Parent chain: {}\n"
      "Assignees: {}\n"
      "Due: {}\n"
      "Column: {}\n"
      "\n"
      "Produce the deliverable described by this task. Be concrete. If the task is ambiguous, ask clarifying "
      "questions in your output - the operator will review and either apply your output or reject it.",
      trimmed(task.project_name), trimmed(task.title), or_default(task.description, "No description provided."),
      joined_or_none(task.parent_chain, " > "), joined_or_none(task.assignee_usernames, ", "), or_default(task.due_at_utc, "no due date"),
      trimmed(task.column_name));
}

foundation::Result<CloudJobCompletion> execute_kanban_task(const fs::path& setup_root, const CloudRemoteJob& job,
                                                           const std::string& device_name, const fs::path& cli_path) {
  if (!job.payload) return foundation::fail_message("execute-kanban-task job payload was missing");
  auto task = common::json::from_value<ExecuteKanbanTaskPayload>(*job.payload);
  if (!task) return foundation::fail_message("execute-kanban-task job payload was invalid: " + task.error().text);

  const std::string session_id = VELK_TRY(resolve_or_create_kanban_execution_session(setup_root, cli_path));
  auto turn = VELK_TRY(gateway::run_ondrel_chat_turn(cli_path, kanban_task_prompt(*task), session_id, std::nullopt,
                                                     std::nullopt, kKanbanTurnTimeout));
  std::string final_session_id = session_id;
  if (turn.session_id && !foundation::trim_whitespace(*turn.session_id).empty()) {
    final_session_id = trimmed(*turn.session_id);
  }
  if (final_session_id != session_id) {
    VELK_TRY(save_session(kanban_execution_session_path(setup_root), final_session_id));
  }
  const std::string output =
      common::redact_secret_like_text(foundation::truncate_text(trimmed(turn.output), kKanbanOutputChars));
  return CloudJobCompletion{
      .state = "succeeded",
      .summary = fmt::format("Kanban task '{}' executed on {}; Ondrel session {} completed. Output: {}", task->title,
                             device_name, final_session_id, output),
      .progress_percent = 100,
      .support_bundle_artifact = std::nullopt,
      .agent_session_id = final_session_id};
}

}  // namespace velk::daemon::jobs
