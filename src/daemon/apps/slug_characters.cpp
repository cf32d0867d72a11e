#include "daemon/apps/slug_characters.h"

namespace velk::daemon::apps {
namespace {

bool is_ascii_alphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at the start of `rest`, or 1 when it is not one.
std::size_t sequence_length(std::string_view rest) {
  const auto lead = static_cast<unsigned char>(rest[0]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (length > rest.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(static_cast<unsigned char>(rest[i]))) return 1;
  }
  return length;
}

}  // namespace

std::string map_slug_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (is_ascii_alphanumeric(c)) {
      out.push_back(static_cast<char>(c));
      text.remove_prefix(1);
      continue;
    }
    out.push_back('-');
    text.remove_prefix(c < 0x80 ? 1 : sequence_length(text));
  }
  return out;
}

}  // namespace velk::daemon::apps
