#pragma once
// Kanban tasks from the cloud's board, each run as one chat turn in the agent session that all
// kanban tasks of the device share; that session's id is kept in the kanban session file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "daemon/jobs/device_job_payloads.h"
#include "daemon/reports/job_records.h"

namespace velk::daemon::jobs {

inline constexpr std::chrono::seconds kKanbanTurnTimeout{300};
inline constexpr std::size_t kKanbanOutputChars = 4000;

// The one version this build reads and writes; a file of another is a later build's, kept as it is.
inline constexpr std::uint16_t kKanbanSessionStateVersion = 1;

struct KanbanExecutionSessionState {
  std::uint16_t version = kKanbanSessionStateVersion;
  std::string session_id;
  std::uint64_t updated_at_unix = 0;
  bool operator==(const KanbanExecutionSessionState&) const = default;
};

// "kanban-execution-session.json" in "runtime" beside the setup root (under the setup root when
// it has no parent folder).
std::filesystem::path kanban_execution_session_path(const std::filesystem::path& setup_root);

// The stored session id (untrimmed); a missing file, or an invalid one (logged), gets a new session
// whose id is written to the file (0640) before it is returned.
foundation::Result<std::string> resolve_or_create_kanban_execution_session(const std::filesystem::path& setup_root,
                                                                           const std::filesystem::path& cli_path);

// The nine-line prompt of a task, without a final line feed.
std::string kanban_task_prompt(const ExecuteKanbanTaskPayload& task);

// Reads the payload, resolves the session, runs the turn (300 s), keeps a newly reported session
// id, and returns "succeeded" with the output cut to 4000 characters and redacted as a whole.
foundation::Result<reports::CloudJobCompletion> execute_kanban_task(const std::filesystem::path& setup_root,
                                                                    const reports::CloudRemoteJob& job,
                                                                    const std::string& device_name,
                                                                    const std::filesystem::path& cli_path);

}  // namespace velk::daemon::jobs

template <>
struct velk::common::json::Record<velk::daemon::jobs::KanbanExecutionSessionState> {
  using R = velk::daemon::jobs::KanbanExecutionSessionState;
  static constexpr std::string_view name = "KanbanExecutionSessionState";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("version", &R::version), required("sessionId", &R::session_id),
                      required("updatedAtUnix", &R::updated_at_unix)};
  }
};
