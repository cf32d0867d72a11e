// The agent CLI's "sessions list" output as session discovery reads it: the id on the line that
// names the cloud session, and the first id of a whole listing. Whatever the listing holds, a
// result must have the id's form (8 digits, "_", 6 digits, "_", 6 lower-case hex digits) and,
// for discovery, stand on a line that names the cloud session without regard to ASCII case.
//
// Input: the cloud session id up to the first NUL byte, the listing after it (without a NUL,
// the whole input is the listing and the cloud session id is "S-1").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/gateway/ondrel_sessions.h"

namespace {

namespace gateway = velk::daemon::gateway;

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_id_form(std::string_view id) {
  if (id.size() != 22) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool digit = c >= '0' && c <= '9';
    if (i == 8 || i == 15) {
      if (c != '_') return false;
    } else if (i < 15 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string without_blanks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view cloud = nul == std::string_view::npos ? std::string_view("S-1") : input.substr(0, nul);
  const std::string_view listing = nul == std::string_view::npos ? input : input.substr(nul + 1);

  if (const auto first = gateway::first_session_id_in_output(listing)) {
    check(has_id_form(*first));
    check(without_blanks(listing).find(*first) != std::string::npos);
  }

  const auto found = gateway::session_id_on_line_naming(listing, cloud);
  if (!found) return 0;
  check(has_id_form(*found));
  check(!cloud.empty());
  const std::string wanted = lower(cloud);
  bool on_a_naming_line = false;
  for (std::size_t start = 0; start <= listing.size() && !on_a_naming_line;) {
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    const std::string_view line = listing.substr(start, end - start);
    on_a_naming_line = lower(line).find(wanted) != std::string::npos &&
                       without_blanks(line).find(*found) != std::string::npos;
    start = end + 1;
  }
  check(on_a_naming_line);
  return 0;
}
