#include "daemon/gateway/ondrel_sessions.h"

#include <fcntl.h>

#include <expected>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/device_error.h"
#include "common/utf8.h"
#include "common/file_reader.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/child_process.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/gateway/cli_text.h"
#include "daemon/gateway/gateway_session_map.h"
#include "daemon/gateway/ondrel_chat_turn.h"
#include "daemon/providers/ondrel_workdir.h"
#include "daemon/providers/provider_kinds.h"

namespace velk::daemon::gateway {

namespace {

namespace log = foundation::log;
using foundation::ChildOutput;
using foundation::fail_message;

constexpr std::size_t kSessionIdLength = 22;
constexpr std::size_t kMaxCurrentSessionFileBytes = 64 * 1024;

enum class Folder { Cli, Daemon };

// Runs the CLI with its output captured and a time limit. Folder::Cli is the agent folder, else "/".
std::expected<ChildOutput, std::error_code> run_session_command(const std::filesystem::path& cli_path,
                                                                std::vector<std::string> args, Folder folder,
                                                                std::chrono::seconds limit) {
  foundation::ChildRequest request;
  request.program = cli_path.string();
  request.args = std::move(args);
  if (folder == Folder::Cli) request.working_dir = providers::resolve_ondrel_chat_workdir().value_or("/");
  request.time_limit = limit;
  return foundation::run_child(request);
}

std::string timed_out_text(std::chrono::seconds limit) {
  return fmt::format("timed out after {} seconds", limit.count());
}

std::string os_text(const std::error_code& error) { return common::os_error_text(error.value()); }

using foundation::is_blank;

bool has_session_id_form(std::string_view window) {
  for (std::size_t i = 0; i < kSessionIdLength; ++i) {
    const char c = window[i];
    const bool ok = (i == 8 || i == 15) ? c == '_'
                    : i < 15            ? c >= '0' && c <= '9'
                                        : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

// Runs "-z Session init" and takes the newest listed session as the one it created.
foundation::Result<std::string> create_listed_session(const std::filesystem::path& cli_path,
                                                      std::chrono::seconds limit) {
  auto created = run_session_command(cli_path, {"-z", "Session init"}, Folder::Cli, limit);
  if (!created) return fail_message("Failed to spawn Ondrel CLI to create session: " + os_text(created.error()));
  if (created->timed_out) {
    return fail_message("Failed to read Ondrel session creation output: " + timed_out_text(limit));
  }
  if (!created->status.success()) {
    return fail_message(fmt::format("Ondrel CLI session creation failed ({}): {}",
                                    reported_exit_code(created->status),
                                    foundation::decode_utf8_lossy(created->stderr_bytes)));
  }
  auto latest = latest_ondrel_session_id(cli_path, limit);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!*latest) return fail_message("Ondrel session bootstrap did not yield a discoverable session id.");
  return std::move(**latest);
}

// Gives the new session the cloud session id as its title. Only a CLI that cannot be started
// fails; a refused or hung rename is logged and the session is used as it is.
foundation::Status rename_to_cloud_session(const std::filesystem::path& cli_path, const std::string& ondrel_id,
                                           std::string_view cloud_session_id, std::chrono::seconds limit) {
  auto renamed = run_session_command(cli_path, {"sessions", "rename", ondrel_id, std::string(cloud_session_id)},
                                     Folder::Cli, limit);
  if (!renamed) {
    return fail_message(fmt::format("Failed to rename Ondrel session '{}' to cloud session id: {}", ondrel_id,
                                    os_text(renamed.error())));
  }
  if (renamed->timed_out || !renamed->status.success()) {
    const std::string detail = renamed->timed_out ? timed_out_text(limit) : decoded_trimmed(renamed->stderr_bytes);
    log::warn("Ondrel session rename to cloud session id failed; continuing with discovered session id",
              {{"cloud_session_id", std::string(cloud_session_id)},
               {"ondrel_session_id", ondrel_id},
               {"detail", log_detail(detail)}});
  }
  return {};
}

// A listed session that names the cloud session id, else a new one renamed to it.
foundation::Result<std::string> discover_or_create_ondrel_session(std::string_view cloud_session_id,
                                                                  const std::filesystem::path& cli_path,
                                                                  std::chrono::seconds limit) {
  struct stat info {};
  if (::stat(cli_path.c_str(), &info) != 0) {
    return fail_message(
        fmt::format("Ondrel CLI executable not found at '{}'. Cannot create session.", cli_path.string()));
  }
  auto listed = run_session_command(cli_path, {"sessions", "list"}, Folder::Cli, limit);
  if (listed && !listed->timed_out && listed->status.success()) {
    const std::string listing = foundation::decode_utf8_lossy(listed->stdout_bytes);
    if (auto found = session_id_on_line_naming(listing, cloud_session_id)) {
      log::info("Found existing Ondrel session via sessions list",
                {{"cloud_session_id", std::string(cloud_session_id)}, {"ondrel_session_id", *found}});
      return std::move(*found);
    }
  }
  auto created = create_listed_session(cli_path, limit);
  if (!created) return created;
  if (auto renamed = rename_to_cloud_session(cli_path, *created, cloud_session_id, limit); !renamed) {
    return std::unexpected(std::move(renamed.error()));
  }
  return created;
}

}  // namespace

foundation::Result<std::string> resolve_or_create_ondrel_session(std::string_view cloud_session_id,
                                                                 const std::filesystem::path& cli_path,
                                                                 std::chrono::seconds command_limit) {
  if (is_blank(cloud_session_id)) return fail_message("cloud_session_id is empty; cannot resolve Ondrel session.");
  auto map = load_gateway_session_map();
  if (!map) return std::unexpected(std::move(map.error()));
  if (auto it = map->sessions.find(std::string(cloud_session_id));
      it != map->sessions.end() && !is_blank(it->second.ondrel_session_id)) {
    log::info("Resolved cloud session to existing Ondrel session",
              {{"cloud_session_id", std::string(cloud_session_id)},
               {"ondrel_session_id", it->second.ondrel_session_id}});
    return it->second.ondrel_session_id;
  }
  auto ondrel_id = discover_or_create_ondrel_session(cloud_session_id, cli_path, command_limit);
  if (!ondrel_id) return ondrel_id;
  map->sessions.insert_or_assign(std::string(cloud_session_id), gateway_session_entry(cloud_session_id, *ondrel_id));
  if (auto saved = save_gateway_session_map(*map); !saved) {
    log::warn("Failed to persist gateway session map; continuing with in-memory mapping",
              {{"cloud_session_id", std::string(cloud_session_id)}, {"detail", log_detail(saved.error().to_string())}});
  } else {
    log::info("Created and persisted new Ondrel session mapping",
              {{"cloud_session_id", std::string(cloud_session_id)}, {"ondrel_session_id", *ondrel_id}});
  }
  return ondrel_id;
}

foundation::Result<std::string> get_or_create_gateway_ondrel_session(const std::filesystem::path& cli_path,
                                                                     std::chrono::seconds command_limit) {
  const auto path = foundation::system_path(kGatewayCurrentSessionPath);
  // The id held when the disk refused it, before the file's: no second session for each turn.
  if (auto held = foundation::held_state_text(path); held && !is_blank(*held)) {
    return std::string(foundation::trim_whitespace(*held));
  }
  if (auto stored = common::read_utf8_file(path, {.limit = kMaxCurrentSessionFileBytes});
      stored && !is_blank(*stored)) {
    return std::string(foundation::trim_whitespace(*stored));
  }
  // Whatever this run does, the listing below decides.
  (void)run_session_command(cli_path, {"-z", "Gateway session init"}, Folder::Daemon, command_limit);
  auto latest = latest_ondrel_session_id(cli_path, command_limit);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!*latest) return fail_message("Failed to obtain new Ondrel session ID");
  const std::string id = std::move(**latest);
  // Replaced whole (a full disk never leaves it cut short), and held when the disk refuses it.
  auto written = foundation::write_state_file(path, id, [path](std::string_view text) {
    return foundation::write_file_atomically_at(AT_FDCWD, path, text, foundation::with_extension(path, "txt.tmp"),
                                                std::nullopt);
  });
  if (!written) {
    log::warn("Failed to persist gateway session ID", {{"error", written.error().detail()}});
  } else {
    log::info("Created persistent gateway Ondrel session", {{"ondrel_session_id", id}});
  }
  return id;
}

foundation::Result<std::string> create_ondrel_session_for_cloud(const std::filesystem::path& cli_path) {
  auto turn = run_ondrel_chat_turn(cli_path, "Session init", "", std::nullopt, std::nullopt,
                                   kCloudSessionCreationTimeout);
  if (!turn) return std::unexpected(std::move(turn.error()));
  if (!turn->session_id) return fail_message("Ondrel chat session creation did not return a session ID.");
  log::info("Created Ondrel session for cloud gateway", {{"ondrel_session_id", *turn->session_id}});
  return std::move(*turn->session_id);
}

foundation::Result<std::optional<std::string>> latest_ondrel_session_id(const std::filesystem::path& cli_path,
                                                                        std::chrono::seconds command_limit) {
  auto listed = run_session_command(cli_path, {"sessions", "list", "--source", "cli", "--limit", "20"}, Folder::Cli,
                                    command_limit);
  if (!listed || listed->timed_out) {
    return fail_message("Failed to run Ondrel sessions list while discovering latest session id: " +
                        (listed ? timed_out_text(command_limit) : os_text(listed.error())));
  }
  if (!listed->status.success()) {
    return fail_message(fmt::format("Ondrel sessions list failed while discovering latest session id ({}): {}",
                                    reported_exit_code(listed->status), decoded_trimmed(listed->stderr_bytes)));
  }
  return first_session_id_in_output(foundation::decode_utf8_lossy(listed->stdout_bytes));
}

std::optional<std::string> session_id_on_line_naming(std::string_view listing, std::string_view cloud_session_id) {
  if (cloud_session_id.empty()) return std::nullopt;
  const std::string wanted = foundation::ascii_lower(cloud_session_id);
  for (std::size_t start = 0; start < listing.size();) {
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    const std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    // The listing shows the newest session first: only the row that names the cloud session
    // tells which session is its.
    if (foundation::ascii_lower(line).find(wanted) == std::string::npos) continue;
    if (auto found = first_session_id_in_output(line)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> first_session_id_in_output(std::string_view text) {
  std::string packed;
  packed.reserve(text.size());
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') packed += c;
  }
  if (packed.size() < kSessionIdLength) return std::nullopt;
  for (std::size_t at = 0; at + kSessionIdLength <= packed.size(); ++at) {
    const std::string_view window(packed.data() + at, kSessionIdLength);
    if (has_session_id_form(window)) return std::string(window);
  }
  return std::nullopt;
}

}  // namespace velk::daemon::gateway
