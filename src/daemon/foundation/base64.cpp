#include "daemon/foundation/base64.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>

namespace velk::daemon::foundation {

std::size_t base64_encoded_length(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void base64_encode_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  const std::size_t length = base64_encoded_length(bytes.size());
  // libsodium writes a terminating NUL after the text: room for it, dropped again. The room is
  // not filled first, which for megabytes would cost as much again as the encoding.
  // (libstdc++ 12 passes the capacity as the second argument, so the size is given here.)
  out.resize_and_overwrite(start + length + 1, [&](char* text, std::size_t) {
    sodium_bin2base64(text + start, length + 1, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return start + length;
  });
}

void base64_encode_overlapping(char* text, const char* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, text += 4) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    text[0] = kAlphabet[group >> 18];
    text[1] = kAlphabet[(group >> 12) & 0x3f];
    text[2] = kAlphabet[(group >> 6) & 0x3f];
    text[3] = kAlphabet[group & 0x3f];
  }
  if (const std::size_t left = size - i; left > 0) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (left == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    text[0] = kAlphabet[group >> 18];
    text[1] = kAlphabet[(group >> 12) & 0x3f];
    text[2] = left == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    text[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

namespace {

// What libsodium cannot be left to judge: the length, and bytes above 0x7f, some of which 1.0.18
// maps onto alphabet values instead of refusing them.
Status check_base64_text(std::string_view text) {
  if (text.size() % 4 != 0) return fail_message("invalid Base64 length " + std::to_string(text.size()));
  // A word at a time: megabytes of text pass here.
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  if ((high & 0x8080808080808080u) != 0) return fail_message("invalid Base64 text");
  return {};
}

}  // namespace

Result<std::string> base64_decode_in_place(std::string text, std::size_t from, std::size_t size) {
  const std::string_view encoded(text.data() + from, size);
  if (auto checked = check_base64_text(encoded); !checked) return std::unexpected(std::move(checked.error()));
  // In pieces through a small buffer: a piece is decoded whole before its bytes go over it, and
  // the bytes, three quarters of the room, never reach a piece not yet decoded. Each piece is
  // canonical on its own; only the last may end in padding, as in the whole text.
  constexpr std::size_t kPiece = 64 * 1024;  // characters, a multiple of 4
  std::string bytes(kPiece / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < size; at += kPiece) {
    const std::size_t n = std::min(kPiece, size - at);
    std::size_t decoded = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), encoded.data() + at, n,
                          nullptr, &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        (at + n < size && decoded != n / 4 * 3)) {
      return fail_message("invalid Base64 text");
    }
    std::memcpy(text.data() + written, bytes.data(), decoded);
    written += decoded;
  }
  text.resize(written);
  return text;
}

Result<std::string> base64_decode(std::string_view text) {
  if (auto checked = check_base64_text(text); !checked) return std::unexpected(std::move(checked.error()));
  std::string out;
  std::size_t decoded = 0;
  int refused = 0;
  // No characters to ignore and no end pointer: the whole text must be one canonical encoding.
  // The room is not filled first (see base64_encode_append).
  const std::size_t room = text.size() / 4 * 3;
  out.resize_and_overwrite(room, [&](char* bytes, std::size_t) {
    refused = sodium_base642bin(reinterpret_cast<unsigned char*>(bytes), room, text.data(), text.size(), nullptr,
                                &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL);
    return refused != 0 ? std::size_t{0} : decoded;
  });
  if (refused != 0) return fail_message("invalid Base64 text");
  return out;
}

}  // namespace velk::daemon::foundation
