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

// The text without leading and trailing Unicode White_Space (trim_whitespace), as a string.
std::string trimmed(std::string_view text);

// The trimmed text; none when there is no text or nothing is left once it is trimmed.
std::optional<std::string> non_blank_trimmed(std::optional<std::string_view> text);

// ASCII letters lowered; every other byte (UTF-8 included) kept as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Equal when ASCII letters are taken without their case (HTTP header names, say).
bool ascii_iequals(std::string_view a, std::string_view b);

// The texts with `separator` between each two; "" for none.
template <class Texts>
std::string joined(const Texts& texts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& text : texts) {
    if (!first) out += separator;
    out += text;
    first = false;
  }
  return out;
}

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
