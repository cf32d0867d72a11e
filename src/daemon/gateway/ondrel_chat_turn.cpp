#include "daemon/gateway/ondrel_chat_turn.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/device_error.h"
#include "daemon/foundation/child_process.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/gateway/cli_text.h"
#include "daemon/providers/ondrel_workdir.h"
#include "daemon/providers/provider_kinds.h"

namespace velk::daemon::gateway {

namespace {

namespace log = foundation::log;
using foundation::fail_message;

constexpr std::array<std::string_view, 12> kDroppedPrefixes = {
    "session_id:", "Runtime CWD:", "\u256D", "\u2570", "\u2502", "\u2726", "Goodbye!",
    "Query:",      "Resume this session with:", "Session:", "Duration:", "Messages:"};
constexpr std::array<std::string_view, 6> kDroppedFragments = {
    "Ondrel Agent v",          "Available Tools",    "Available Skills",
    "Welcome to Ondrel Agent", "Initializing agent", "ondrel --resume"};
constexpr std::string_view kHorizontalLine = "\u2500";
// An agent's answer may run long; past this it is refused whole rather than cut (a cut answer
// would also lose the "Session:" line at its end).
constexpr std::size_t kAnswerCap = std::size_t{64} << 20;
constexpr std::array<std::string_view, 4> kRejectedFlagHints = {"unknown option", "unknown argument",
                                                                "unrecognized option", "unexpected argument"};

bool only_horizontal_lines(std::string_view line) {
  if (line.empty() || line.size() % kHorizontalLine.size() != 0) return false;
  for (std::size_t at = 0; at < line.size(); at += kHorizontalLine.size()) {
    if (line.substr(at, kHorizontalLine.size()) != kHorizontalLine) return false;
  }
  return true;
}

bool is_cli_noise(std::string_view line) {
  if (line.empty() || only_horizontal_lines(line)) return true;
  const auto starts = [&](std::string_view prefix) { return line.starts_with(prefix); };
  const auto holds = [&](std::string_view fragment) { return line.find(fragment) != std::string_view::npos; };
  return std::ranges::any_of(kDroppedPrefixes, starts) || std::ranges::any_of(kDroppedFragments, holds);
}

using foundation::is_blank;

foundation::DaemonError failed_exit(const foundation::ChildOutput& output, bool session_given) {
  const std::string err = decoded_trimmed(output.stderr_bytes);
  if (session_given) {
    const std::string lowered = foundation::ascii_lower(err);
    const auto names_flag = [&](std::string_view hint) { return lowered.find(hint) != std::string::npos; };
    if (std::ranges::any_of(kRejectedFlagHints, names_flag)) {
      return foundation::DaemonError::message("Ondrel CLI rejected session flag candidate: " + err);
    }
  }
  return foundation::DaemonError::message(
      fmt::format("Ondrel CLI exited with {}: {}", reported_exit_code(output.status), err));
}

}  // namespace

std::vector<std::string> ondrel_chat_arguments(std::string_view prompt, std::string_view session_id,
                                               std::optional<std::string_view> provider,
                                               std::optional<std::string_view> model) {
  std::vector<std::string> args = {"chat", "-q", std::string(prompt)};
  if (auto value = foundation::non_blank_trimmed(provider)) args.insert(args.end(), {"--provider", *value});
  if (auto value = foundation::non_blank_trimmed(model)) args.insert(args.end(), {"-m", *value});
  if (!is_blank(session_id)) args.insert(args.end(), {"--resume", std::string(session_id)});
  return args;
}

foundation::Result<OndrelChatTurnResult> run_ondrel_chat_turn(const std::filesystem::path& cli_path,
                                                              std::string_view prompt, std::string_view session_id,
                                                              std::optional<std::string_view> provider,
                                                              std::optional<std::string_view> model,
                                                              std::chrono::steady_clock::duration timeout) {
  struct stat info {};
  if (::stat(cli_path.c_str(), &info) != 0) {
    return fail_message(fmt::format("Ondrel CLI executable not found at '{}'.", cli_path.string()));
  }
  const bool session_given = !is_blank(session_id);
  const std::string session_flag = session_given ? "--resume" : "none";
  log::debug("Invoking Ondrel CLI chat turn",
             {{"session_id", std::string(session_id)}, {"session_flag", session_flag}});

  foundation::ChildRequest request;
  request.program = cli_path.string();
  request.args = ondrel_chat_arguments(prompt, session_id, provider, model);
  request.working_dir = providers::resolve_ondrel_chat_workdir();
  request.stdin_mode = foundation::ChildStdin::Inherit;
  // The child's group goes with it at the limit, so no grandchild keeps a pipe (or the turn) open.
  request.time_limit = timeout;
  request.stdout_cap = kAnswerCap;
  auto output = foundation::run_child(request);
  if (!output) {
    return fail_message(fmt::format("Failed to spawn Ondrel CLI at '{}': {}", cli_path.string(),
                                    common::os_error_text(output.error().value())));
  }
  if (output->timed_out) return fail_message("Ondrel chat turn timed out.");
  if (!output->status.success()) return std::unexpected(failed_exit(*output, session_given));
  if (output->stdout_cut) return fail_message("Ondrel chat turn answer exceeded 64 MiB.");

  const std::string answer = decoded_trimmed(output->stdout_bytes);
  OndrelChatTurnResult result{normalize_ondrel_chat_output(answer), reported_ondrel_session_id(answer)};
  if (session_given && result.output == "no-session") {
    return fail_message("Ondrel CLI did not honor the provided session flag");
  }
  if (result.output.empty() && !result.session_id) return fail_message("Ondrel chat turn produced no output.");
  log::debug("Ondrel CLI chat turn completed", {{"session_id", std::string(session_id)},
                                                {"session_flag", session_flag},
                                                {"active_session_id", result.session_id.value_or("")}});
  return result;
}

std::string normalize_ondrel_chat_output(std::string_view text) {
  std::string cleaned;
  for (std::string_view line : foundation::split_lines(foundation::trim_whitespace(text))) {
    line = foundation::trim_whitespace(line);
    if (is_cli_noise(line)) continue;
    if (!cleaned.empty()) cleaned += '\n';
    cleaned += line;
  }
  return cleaned;
}

std::optional<std::string> reported_ondrel_session_id(std::string_view text) {
  for (std::string_view line : foundation::split_lines(text)) {
    line = foundation::trim_whitespace(line);
    if (!line.starts_with("Session:")) continue;
    const std::string_view id = foundation::trim_whitespace(line.substr(std::string_view("Session:").size()));
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

}  // namespace velk::daemon::gateway
