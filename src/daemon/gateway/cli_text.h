#pragma once
// Text helpers shared by the agent CLI runner, session resolution and the fallback turn.

#include <string>
#include <string_view>

#include "daemon/foundation/child_process.h"

namespace velk::daemon::gateway {

// The bytes decoded as UTF-8 (invalid sequences replaced by U+FFFD) and trimmed of white space.
std::string decoded_trimmed(std::string_view bytes);

// The exit code for messages: the process's own, or -1 when a signal ended it.
int reported_exit_code(const foundation::ExitStatus& status);

// A failure text for a log field: cut to 200 characters, "<redacted>" when it looks secret.
std::string log_detail(std::string_view text);

// Number of Unicode characters.
std::size_t character_count(std::string_view text);

}  // namespace velk::daemon::gateway
