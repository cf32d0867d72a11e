#include "daemon/foundation/version.h"

#include <charconv>

namespace velk::daemon::foundation {

std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, value);
    if (ec == std::errc{} && end == text.data() + i) parts.push_back(value);
  }
  return parts;
}

bool version_matches_expected(std::string_view actual, std::string_view expected) {
  const auto actual_parts = version_parts(actual);
  return !actual_parts.empty() && actual_parts == version_parts(expected);
}

}  // namespace velk::daemon::foundation
