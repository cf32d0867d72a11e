#pragma once
// Small parsers for the kernel's text files.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velk::daemon::health {

// The text without the ASCII white space at its ends.
std::string_view trim_ascii_space(std::string_view text);

// Pieces separated by runs of white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Unsigned numbers with an optional leading "+"; anything else, or a value out of range, is none.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
std::optional<std::uint32_t> parse_unsigned_decimal_u32(std::string_view text);
std::optional<std::uint32_t> parse_unsigned_hex_u32(std::string_view text);

// Signed numbers with an optional leading "+" or "-"; anything else, or a value out of range, is none.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace velk::daemon::health
