#pragma once
// UTF-8 checks shared by the device library and the daemon.

#include <cstddef>
#include <string_view>

namespace velk::common {

// The longest valid prefix of the UTF-8 sequence starting at `offset` (0 bytes when the lead byte
// itself is invalid), and whether that prefix is a whole character.
struct Utf8SequenceScan {
  std::size_t valid_bytes;
  bool complete;
};
Utf8SequenceScan scan_utf8_sequence(std::string_view bytes, std::size_t offset);

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// How far text read in pieces is well-formed: `whole` bytes are whole characters; the rest is
// either nothing, the valid start of a character the piece's end cut (`cut`), or a fault.
struct Utf8Prefix {
  std::size_t whole;
  bool cut;
};
Utf8Prefix scan_utf8_prefix(std::string_view bytes);

}  // namespace velk::common
