#pragma once
// Standard Base64 (RFC 4648 section 4 alphabet, "=" padding) in its one canonical form, by two
// coders that accept, refuse and produce exactly the same texts:
//   - the table coder (base64_encode, base64_decode and their variants) for bulk data: file
//     contents, relayed bodies, anything not secret. It runs at memory speed (a block of 32
//     characters at a time with AVX2 where the processor has it), and its time depends on the
//     bytes it reads;
//   - the constant-time coder (secret_base64_*, libsodium's) for keys and secret files, whose
//     time tells nothing of the bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

// Length of the padded Base64 text of `byte_count` bytes.
std::size_t base64_encoded_length(std::size_t byte_count);

std::string base64_encode(std::string_view bytes);
// Appends the Base64 text of `bytes` to `out`, so callers can encode straight into a larger text.
void base64_encode_append(std::string& out, std::string_view bytes);
// Writes the Base64 text of the `size` bytes at `bytes` to `text`, the two in one buffer: the
// bytes start at least ceil(size / 3) characters after `text` (as when they lie at the end of the
// room their text takes), so each group of three is read before its four characters go over it.
void base64_encode_overlapping(char* text, const char* bytes, std::size_t size);

// Strict decoding: the "+" and "/" alphabet only, the exact "=" padding, no white space or line
// breaks, and no non-zero leftover bits in the last character. Anything else is a Message error.
Result<std::string> base64_decode(std::string_view text);
// The same for the `size` characters at `from` in `text`, whose own room then holds the bytes:
// a text of megabytes is decoded without a second buffer its size.
Result<std::string> base64_decode_in_place(std::string text, std::size_t from, std::size_t size);
// The same for the `size` characters at `text` into `bytes`, which has room for size / 4 * 3
// bytes (the most they decode to) and may be `text` itself or lie before it. The bytes' count.
Result<std::size_t> base64_decode_overlapping(char* bytes, const char* text, std::size_t size);

// The constant-time coder, as strict as the table coder, for keys and secrets only.
std::string secret_base64_encode(std::string_view bytes);
Result<std::string> secret_base64_decode(std::string_view text);

}  // namespace velk::daemon::foundation
