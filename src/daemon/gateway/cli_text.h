#pragma once
// Text helpers shared by the agent CLI runner, session resolution and the fallback turn.

#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/child_process.h"

namespace velk::daemon::gateway {

// Lines ending at "\n", a "\r" before it dropped; a final line feed starts no empty line.
std::vector<std::string_view> split_cli_lines(std::string_view text);

// The bytes decoded as UTF-8 (invalid sequences replaced by U+FFFD) and trimmed of white space.
std::string decoded_trimmed(std::string_view bytes);

// The exit code for messages: the process's own, or -1 when a signal ended it.
int reported_exit_code(const foundation::ExitStatus& status);

// Number of Unicode characters.
std::size_t character_count(std::string_view text);

}  // namespace velk::daemon::gateway
