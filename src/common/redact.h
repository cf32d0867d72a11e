#pragma once
// Guard for free text that may leave the device or reach a log.

#include <string>
#include <string_view>

namespace velk::common {

// What stands in the place of a value that must not leave the device or reach a log.
inline constexpr std::string_view kRedacted = "<redacted>";

// "<redacted>" when the ASCII-lower-cased text contains "passphrase", "password", "psk", "token",
// "secret" or "key" anywhere (even inside a word), else the text unchanged.
std::string redact_secret_like_text(std::string_view text);

// A JSON reader's error text with every double-quoted span replaced by "<redacted>": such errors
// quote string values of the input, which may be a credential or a claim token.
std::string redact_quoted_values(std::string_view reader_error);

}  // namespace velk::common
