#pragma once
// Percent-encoding of bytes for URLs: "%" and two upper-case hexadecimal digits.

#include <string>
#include <string_view>

namespace velk::daemon::foundation {

void append_percent_encoded(std::string& out, unsigned char byte);

// Every byte for which `keep` is false becomes "%XX"; the others stay as they are.
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char byte));

}  // namespace velk::daemon::foundation
