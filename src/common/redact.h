#pragma once
// Guard for free text that may leave the device or reach a log.

#include <string>
#include <string_view>

namespace velk::common {

// "<redacted>" when the ASCII-lower-cased text contains "passphrase", "password", "psk", "token",
// "secret" or "key" anywhere (even inside a word), else the text unchanged.
std::string redact_secret_like_text(std::string_view text);

}  // namespace velk::common
