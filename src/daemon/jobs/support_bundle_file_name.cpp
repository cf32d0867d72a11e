#include <string>
#include <string_view>

#include <fmt/format.h>

#include "daemon/apps/slug_characters.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/jobs/support_bundle.h"

namespace velk::daemon::jobs {
namespace {

// Lower-casing only matters where it yields ASCII letters, since every other character becomes
// "-" next. Besides A-Z, only U+0130 (to "i" and U+0307) and U+212A (to "k") do so under the full
// Unicode mapping; any other character keeps one character, so it is left as it is.
std::string lower_case_for_slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = foundation::utf8_char_length(text, i);
    const std::string_view character = text.substr(i, length);
    i += length;
    if (character.size() == 1 && character[0] >= 'A' && character[0] <= 'Z') {
      out.push_back(static_cast<char>(character[0] - 'A' + 'a'));
    } else if (character == "\u0130") {
      out.append("i\u0307");
    } else if (character == "\u212A") {
      out.push_back('k');
    } else {
      out.append(character);
    }
  }
  return out;
}

}  // namespace

std::string build_support_bundle_file_name(std::string_view device_name) {
  std::string slug = apps::map_slug_characters(lower_case_for_slug(foundation::trim_whitespace(device_name)));
  const auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) slug = "ondrel-agent";
  return fmt::format("{}-support-bundle-{}.json", slug, foundation::now_unix_seconds());
}

}  // namespace velk::daemon::jobs
