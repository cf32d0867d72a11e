#include "daemon/foundation/base64.h"

#include <sodium.h>

namespace velk::daemon::foundation {

std::size_t base64_encoded_length(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void base64_encode_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  const std::size_t length = base64_encoded_length(bytes.size());
  // libsodium writes a terminating NUL after the text; room for it, then drop it.
  out.resize(start + length + 1);
  sodium_bin2base64(out.data() + start, length + 1, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(start + length);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail_message("invalid Base64 length " + std::to_string(text.size()));
  // libsodium 1.0.18 maps some bytes above 0x7f onto alphabet values instead of refusing them.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7f) return fail_message("invalid Base64 text");
  }
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t decoded = 0;
  // No characters to ignore and no end pointer: the whole text must be one canonical encoding.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail_message("invalid Base64 text");
  }
  out.resize(decoded);
  return out;
}

}  // namespace velk::daemon::foundation
