#pragma once
// UTF-8 checks shared by the device library and the daemon.

#include <string_view>

namespace velk::common {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace velk::common
