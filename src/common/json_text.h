#pragma once
// What the JSON reader and writer both need: the length of a UTF-8 sequence and a number's digits.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::common::json::detail {

// Length of the valid UTF-8 sequence at p (at most `avail` bytes), or 0 when it is not valid.
inline std::size_t utf8_length(const unsigned char* p, std::size_t avail) {
  unsigned char b = p[0];
  if (b < 0x80) return 1;
  std::size_t len;
  std::uint32_t min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (avail < len) return 0;
  std::uint32_t cp = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

template <class N>
std::string number_text(N n) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, res.ptr);
}

}  // namespace velk::common::json::detail
