#include "common/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velk::common {

Utf8SequenceScan scan_utf8_sequence(std::string_view bytes, std::size_t offset) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = at(offset);
  if (lead < 0x80) return {1, true};
  std::size_t continuation = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead == 0xE0) {
    continuation = 2, low = 0xA0;  // no overlong forms
  } else if (lead == 0xED) {
    continuation = 2, high = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuation = 2;
  } else if (lead == 0xF0) {
    continuation = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuation = 3;
  } else if (lead == 0xF4) {
    continuation = 3, high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, false};
  }
  std::size_t taken = 1;
  for (std::size_t i = 1; i <= continuation; ++i) {
    if (offset + i >= bytes.size()) return {taken, false};
    const std::uint8_t b = at(offset + i);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {taken, false};
    ++taken;
  }
  return {taken, true};
}

namespace {

// Where the run of ASCII starting at `i` ends. SSE2 is part of every x86-64: 32 bytes a step
// there; a word at a time elsewhere and for the last bytes.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) {
#if defined(__SSE2__)
  while (i + 32 <= bytes.size()) {
    const auto* at = reinterpret_cast<const __m128i*>(bytes.data() + i);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1))) != 0) break;
    i += 32;
  }
#endif
  std::uint64_t word = 0;
  while (i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080u) == 0)) i += 8;
  while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

Utf8Prefix scan_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  for (;;) {
    // Whole files pass through here; most of their bytes are ASCII.
    i = skip_ascii(bytes, i);
    if (i == bytes.size()) return {i, false};
    const Utf8SequenceScan scan = scan_utf8_sequence(bytes, i);
    if (!scan.complete) return {i, scan.valid_bytes > 0 && i + scan.valid_bytes == bytes.size()};
    i += scan.valid_bytes;
  }
}

bool is_valid_utf8(std::string_view bytes) { return scan_utf8_prefix(bytes).whole == bytes.size(); }

}  // namespace velk::common
