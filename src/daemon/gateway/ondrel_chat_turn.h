#pragma once
// One chat turn through the agent's command line: `ondrel chat -q PROMPT`, optionally with
// "--provider", "-m" and "--resume", and its answer cleaned of the CLI's banners and status lines.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::gateway {

struct OndrelChatTurnResult {
  std::string output;                     // cleaned; empty only when session_id is set
  std::optional<std::string> session_id;  // from the CLI's "Session:" line, trimmed
  bool operator==(const OndrelChatTurnResult&) const = default;
};

// The arguments after the program: "chat", "-q", the prompt, then "--provider" and "-m" with
// their values trimmed (left out when blank) and "--resume" with the session id as given (left
// out when blank).
std::vector<std::string> ondrel_chat_arguments(std::string_view prompt, std::string_view session_id,
                                               std::optional<std::string_view> provider,
                                               std::optional<std::string_view> model);

// Runs the turn in the folder of providers::resolve_ondrel_chat_workdir() (else the daemon's
// own), with the daemon's environment and standard input. Both output streams are read together;
// at `timeout` the child and its process group are killed and the call fails with "Ondrel chat
// turn timed out.". Other failures: a missing program (no child started), a failed start, a
// non-success exit ("Ondrel CLI rejected session flag candidate: ..." or "Ondrel CLI exited with
// CODE: STDERR"), an answer over 64 MiB ("Ondrel chat turn answer exceeded 64 MiB."; never cut),
// a "no-session" answer to "--resume", and an empty answer without a session.
foundation::Result<OndrelChatTurnResult> run_ondrel_chat_turn(const std::filesystem::path& cli_path,
                                                              std::string_view prompt, std::string_view session_id,
                                                              std::optional<std::string_view> provider,
                                                              std::optional<std::string_view> model,
                                                              std::chrono::steady_clock::duration timeout);

// Standard output without the CLI's banners, box lines and status lines: every line trimmed,
// blank lines dropped, the rest joined with "\n".
std::string normalize_ondrel_chat_output(std::string_view text);

// The trimmed remainder of the first line that starts with "Session:" and has one.
std::optional<std::string> reported_ondrel_session_id(std::string_view text);

}  // namespace velk::daemon::gateway
