#pragma once
// Texts as error messages and log fields show them: quotes, backslashes and control bytes escaped,
// so a text stays one field on one line.

#include <string>
#include <string_view>

namespace velk::common {

// `"` and `\` escaped, \n \r \t \0 by name, other control bytes and DEL as \u{hex}.
std::string debug_escaped(std::string_view text);

// The escaped text between double quotes.
std::string debug_quoted(std::string_view text);

}  // namespace velk::common
