#pragma once
// The character rule shared by project slugs and support-bundle file names.

#include <string>
#include <string_view>

namespace velk::daemon::apps {

// Keeps ASCII letters and digits and turns every other character (a whole UTF-8 sequence,
// or a single byte that is not valid UTF-8) into one "-". Runs of "-" are kept.
std::string map_slug_characters(std::string_view text);

}  // namespace velk::daemon::apps
