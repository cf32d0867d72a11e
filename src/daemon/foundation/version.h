#pragma once
// Version numbers read from free-form version texts.

#include <cstdint>
#include <string_view>
#include <vector>

namespace velk::daemon::foundation {

// Every maximal run of ASCII digits, in order; a run too large for 64 bits is left out.
std::vector<std::uint64_t> version_parts(std::string_view text);

// True when both texts have the same non-empty list of version_parts.
bool version_matches_expected(std::string_view actual, std::string_view expected);

}  // namespace velk::daemon::foundation
