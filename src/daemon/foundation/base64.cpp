#include "daemon/foundation/base64.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velk::daemon::foundation {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits: half the lookups of one table entry per character.
struct PairTable {
  char pairs[4096][2];
};

constexpr PairTable make_pair_table() {
  PairTable table{};
  for (int i = 0; i < 4096; ++i) {
    table.pairs[i][0] = kAlphabet[i >> 6];
    table.pairs[i][1] = kAlphabet[i & 0x3f];
  }
  return table;
}

constexpr PairTable kPairs = make_pair_table();

// A character's six bits already in their place among a group's 24, one table per place; any
// byte outside the alphabet ("=" included) sets a bit above those 24 instead.
constexpr std::uint32_t kNotAlphabet = 0x01000000;

struct DecodeTables {
  std::uint32_t at[4][256];
};

constexpr DecodeTables make_decode_tables() {
  DecodeTables tables{};
  for (auto& place : tables.at) {
    for (auto& value : place) value = kNotAlphabet;
  }
  for (std::uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(kAlphabet[v]);
    tables.at[0][c] = v << 18;
    tables.at[1][c] = v << 12;
    tables.at[2][c] = v << 6;
    tables.at[3][c] = v;
  }
  return tables;
}

constexpr DecodeTables kDecode = make_decode_tables();

std::uint32_t group_value(const unsigned char* c, int characters) {
  std::uint32_t v = kDecode.at[0][c[0]] | kDecode.at[1][c[1]];
  if (characters > 2) v |= kDecode.at[2][c[2]];
  if (characters > 3) v |= kDecode.at[3][c[3]];
  return v;
}

#if defined(__x86_64__)
// Decodes blocks of 32 characters into 24 bytes each, 32 at a time (the vector method of Muła
// and Lemire), as long as every character of a block is in the alphabet ("=" is not) and at
// least 12 more follow it for the table coder; the count of characters done. Each store writes 8
// bytes past its 24, which the next block or the table coder writes over: they land before any
// character not yet read, and within `out`'s room of size / 4 * 3 bytes, which a 44-character
// rest leaves.
// A file's 67 MiB of Base64 then decodes in a fifth of the table coder's time.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t size, char* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                        9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t done = 0;
  for (; size - done >= 32 + 12; done += 32) {
    __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(text, mask_2f));
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;  // a character outside the alphabet: the table coder's
    const __m256i slash = _mm256_cmpeq_epi8(text, mask_2f);
    text = _mm256_add_epi8(text, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi_nibbles)));
    // Four 6-bit values into 24 bits per 32-bit lane, then the three bytes of each packed.
    const __m256i pairs = _mm256_maddubs_epi16(text, _mm256_set1_epi32(0x01400140));
    __m256i bytes = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 4 * 3), bytes);
  }
  return done;
}

// Encodes blocks of 24 bytes into 32 characters each (the vector method of Muła and Lemire) while
// 32 bytes can be read; the count of bytes done. Each block is read whole before its text is
// written, and its text ends before the next block's bytes start wherever the bytes lie at least
// a third of their count after the text (see base64_encode_overlapping).
__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(char* text, const unsigned char* bytes, std::size_t size) {
  // Bytes 0-11 of a block to places 4-15 of the low lane, bytes 12-23 to places 0-11 of the high.
  const __m256i spread = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
  const __m256i groups = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14, 11, 12, 10,
                                         11, 8, 9, 7, 8, 5, 6, 4, 5);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t done = 0;
  for (; done + 32 <= size; done += 24) {
    __m256i in = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + done)), spread);
    in = _mm256_shuffle_epi8(in, groups);
    // The four 6-bit values of each group of three bytes, one per byte.
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                           _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(high, low);
    // Each value's distance to its character: by range, 0-25, 26-51, 52-61, 62 and 63.
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i characters = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(text + done / 3 * 4), characters);
  }
  return done;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Decodes the `size` characters at `in` (a multiple of 4) to `out`, which may be `in` itself or
// lie before it: a group's four characters are read before its three bytes are written. The
// byte count, or none for a text that is not canonical Base64.
std::optional<std::size_t> decode_into(const char* in, std::size_t size, char* out) {
  if (size == 0) return 0;
  const auto* text = reinterpret_cast<const unsigned char*>(in);
  std::size_t vector_bytes = 0;
#if defined(__x86_64__)
  if (has_avx2()) {
    const std::size_t done = decode_blocks_avx2(text, size, out);
    text += done;
    size -= done;
    out += done / 4 * 3;
    vector_bytes = done / 4 * 3;
  }
#endif
  const std::size_t full_groups = size / 4 - 1;
  std::uint32_t seen = 0;  // every group's bits: one check for the whole text at the end
  for (std::size_t g = 0; g < full_groups; ++g) {
    const std::uint32_t v = group_value(text + 4 * g, 4);
    seen |= v;
    out[3 * g] = static_cast<char>(v >> 16);
    out[3 * g + 1] = static_cast<char>(v >> 8);
    out[3 * g + 2] = static_cast<char>(v);
  }
  // Only the last group may be padded, and then its leftover bits must be zero.
  const unsigned char* last = text + size - 4;
  const std::size_t bytes = last[3] != '=' ? 3 : last[2] != '=' ? 2 : 1;
  const std::uint32_t v = group_value(last, static_cast<int>(bytes) + 1);
  const std::uint32_t leftover = bytes == 3 ? 0 : bytes == 2 ? v & 0xff : v & 0xffff;
  if (((seen | v) & kNotAlphabet) != 0 || leftover != 0) return std::nullopt;
  char* tail = out + 3 * full_groups;
  tail[0] = static_cast<char>(v >> 16);
  if (bytes > 1) tail[1] = static_cast<char>(v >> 8);
  if (bytes > 2) tail[2] = static_cast<char>(v);
  return vector_bytes + 3 * full_groups + bytes;
}

Status check_length(std::string_view text) {
  if (text.size() % 4 != 0) return fail_message("invalid Base64 length " + std::to_string(text.size()));
  return {};
}

std::unexpected<DaemonError> invalid_text() { return fail_message("invalid Base64 text"); }

}  // namespace

std::size_t base64_encoded_length(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void base64_encode_overlapping(char* text, const char* bytes, std::size_t size) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
#if defined(__x86_64__)
  if (has_avx2()) {
    const std::size_t done = encode_blocks_avx2(text, in, size);
    text += done / 3 * 4;
    in += done;
    size -= done;
  }
#endif
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, text += 4) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(text, kPairs.pairs[group >> 12], 2);
    std::memcpy(text + 2, kPairs.pairs[group & 0xfff], 2);
  }
  if (const std::size_t left = size - i; left > 0) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (left == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    text[0] = kAlphabet[group >> 18];
    text[1] = kAlphabet[(group >> 12) & 0x3f];
    text[2] = left == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    text[3] = '=';
  }
}

void base64_encode_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  const std::size_t length = base64_encoded_length(bytes.size());
  // The room is not filled first, which for megabytes would cost as much again as the encoding.
  // (libstdc++ 12 passes the capacity as the second argument, so the size is given here.)
  out.resize_and_overwrite(start + length, [&](char* text, std::size_t) {
    base64_encode_overlapping(text + start, bytes.data(), bytes.size());
    return start + length;
  });
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (auto checked = check_length(text); !checked) return std::unexpected(std::move(checked.error()));
  std::string out;
  std::optional<std::size_t> decoded;
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* bytes, std::size_t) {
    decoded = decode_into(text.data(), text.size(), bytes);
    return decoded.value_or(0);
  });
  if (!decoded) return invalid_text();
  return out;
}

Result<std::size_t> base64_decode_overlapping(char* bytes, const char* text, std::size_t size) {
  if (auto checked = check_length(std::string_view(text, size)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto decoded = decode_into(text, size, bytes);
  if (!decoded) return invalid_text();
  return *decoded;
}

Result<std::string> base64_decode_in_place(std::string text, std::size_t from, std::size_t size) {
  auto decoded = base64_decode_overlapping(text.data(), text.data() + from, size);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  text.resize(*decoded);
  return text;
}

std::string secret_base64_encode(std::string_view bytes) {
  const std::size_t length = base64_encoded_length(bytes.size());
  std::string out;
  // libsodium writes a terminating NUL after the text: room for it, dropped again.
  out.resize_and_overwrite(length + 1, [&](char* text, std::size_t) {
    sodium_bin2base64(text, length + 1, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return length;
  });
  return out;
}

Result<std::string> secret_base64_decode(std::string_view text) {
  if (auto checked = check_length(text); !checked) return std::unexpected(std::move(checked.error()));
  // Bytes above 0x7f are refused here: libsodium 1.0.18 maps some of them onto alphabet values.
  // The test does not stop at the first such byte, so its time tells nothing of where it is.
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  if ((high & 0x80) != 0) return invalid_text();
  std::string out;
  std::size_t decoded = 0;
  int refused = 0;
  // No characters to ignore and no end pointer: the whole text must be one canonical encoding.
  const std::size_t room = text.size() / 4 * 3;
  out.resize_and_overwrite(room, [&](char* bytes, std::size_t) {
    refused = sodium_base642bin(reinterpret_cast<unsigned char*>(bytes), room, text.data(), text.size(), nullptr,
                                &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL);
    return refused != 0 ? std::size_t{0} : decoded;
  });
  if (refused != 0) return invalid_text();
  return out;
}

}  // namespace velk::daemon::foundation
