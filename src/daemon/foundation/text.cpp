#include "daemon/foundation/text.h"

#include <algorithm>
#include <cstdint>

#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::foundation {

std::string truncate_text(std::string_view text, std::size_t max_chars) {
  std::size_t offset = 0;
  for (std::size_t chars = 0; chars < max_chars && offset < text.size(); ++chars) {
    offset += utf8_char_length(text, offset);
  }
  if (offset >= text.size()) return std::string(text);
  std::string out(text.substr(0, offset));
  out += "...";
  return out;
}

std::string trimmed(std::string_view text) { return std::string(trim_whitespace(text)); }

std::optional<std::string> non_blank_trimmed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string value = trimmed(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string html_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> first_non_empty_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = trim_whitespace(text.substr(0, newline));
    if (!line.empty()) return std::string(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

namespace {

// Whole units, then the fraction's digits without trailing zeros.
std::string decimal_with_unit(std::uint64_t whole, std::uint64_t fraction, std::uint64_t first_digit,
                              std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction > 0) {
    out.push_back('.');
    while (fraction > 0 && first_digit > 0) {
      out.push_back(static_cast<char>('0' + fraction / first_digit));
      fraction %= first_digit;
      first_digit /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_debug_text(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  if (ns >= 1'000'000'000) return decimal_with_unit(ns / 1'000'000'000, ns % 1'000'000'000, 100'000'000, "s");
  if (ns >= 1'000'000) return decimal_with_unit(ns / 1'000'000, ns % 1'000'000, 100'000, "ms");
  if (ns >= 1'000) return decimal_with_unit(ns / 1'000, ns % 1'000, 100, "\xc2\xb5s");
  return decimal_with_unit(ns, 0, 1, "ns");
}

}  // namespace velk::daemon::foundation
