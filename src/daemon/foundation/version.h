#pragma once
// This build's version, and version numbers read from free-form version texts.

#include <cstdint>
#include <string_view>
#include <vector>

namespace velk::daemon::foundation {

// The build sets VELK_VERSION from the project version; nothing else spells it.
inline constexpr std::string_view kDaemonVersion = VELK_VERSION;
// The User-Agent of every request the daemon sends.
inline constexpr std::string_view kUserAgent = "velk-daemon/" VELK_VERSION;

// Every maximal run of ASCII digits, in order; a run too large for 64 bits is left out.
std::vector<std::uint64_t> version_parts(std::string_view text);

// True when both texts have the same non-empty list of version_parts.
bool version_matches_expected(std::string_view actual, std::string_view expected);

}  // namespace velk::daemon::foundation
