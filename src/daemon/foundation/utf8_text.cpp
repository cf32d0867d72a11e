#include "daemon/foundation/utf8_text.h"

#include <cstdint>

#include "common/utf8.h"

namespace velk::daemon::foundation {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the valid character at `offset` (caller checked it is complete).
char32_t code_point_at(std::string_view bytes, std::size_t offset, std::size_t length) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[offset + i])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const common::Utf8SequenceScan scan = common::scan_utf8_sequence(bytes, i);
    if (scan.complete) {
      out.append(bytes.substr(i, scan.valid_bytes));
      i += scan.valid_bytes;
    } else {
      out.append(kReplacement);
      i += scan.valid_bytes == 0 ? 1 : scan.valid_bytes;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

std::size_t utf8_char_length(std::string_view bytes, std::size_t offset) {
  const common::Utf8SequenceScan scan = common::scan_utf8_sequence(bytes, offset);
  return scan.complete ? scan.valid_bytes : 1;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const common::Utf8SequenceScan scan = common::scan_utf8_sequence(text, begin);
    if (!scan.complete || !is_white_space(code_point_at(text, begin, scan.valid_bytes))) break;
    begin += scan.valid_bytes;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const common::Utf8SequenceScan scan = common::scan_utf8_sequence(text, start);
    if (!scan.complete || start + scan.valid_bytes != end) break;
    if (!is_white_space(code_point_at(text, start, scan.valid_bytes))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

}  // namespace velk::daemon::foundation
