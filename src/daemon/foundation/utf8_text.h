#pragma once
// Reading bytes as UTF-8 text: lossy decoding, character walking and Unicode-whitespace trimming.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::daemon::foundation {

// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// A path as text for messages and arguments: its bytes decoded as above.
std::string path_text(const std::filesystem::path& path);

// Length in bytes of the character starting at `bytes[offset]`; an invalid sequence counts as
// one byte, so walking never stops and never cuts a valid character.
std::size_t utf8_char_length(std::string_view bytes, std::size_t offset);

// The text without leading and trailing Unicode White_Space characters.
std::string_view trim_whitespace(std::string_view text);

// Empty, or Unicode White_Space only.
bool is_blank(std::string_view text);

}  // namespace velk::daemon::foundation
