#pragma once
// Small text helpers shared by every subsystem. "Character" means a Unicode scalar value.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::daemon::foundation {

// The first `max_chars` characters, followed by "..." when the text was longer.
std::string truncate_text(std::string_view text, std::size_t max_chars);

// Escapes &, <, > and the double quote; the apostrophe stays.
std::string html_escape_text(std::string_view text);

// The first line (split at "\n") that is not empty once trimmed, trimmed; none when there is none.
std::optional<std::string> first_non_empty_line(std::string_view text);

// Lines split at line feeds, a carriage return before the feed dropped; a final line feed starts
// no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// A duration as log texts show it: "60s", "1.5s", "300ms", "12.5µs", "7ns" (the largest unit
// below which the duration is not, the fraction without trailing zeros).
std::string duration_debug_text(std::chrono::nanoseconds duration);

}  // namespace velk::daemon::foundation
