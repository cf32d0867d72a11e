#include "daemon/foundation/unix_time.h"

#include <chrono>

#include <fmt/format.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::foundation {

std::uint64_t now_unix_seconds() {
  const auto since_epoch = current_clock().wall_now().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::string utc_iso_from_unix_seconds(std::uint64_t seconds) {
  // Days to civil date (H. Hinnant's algorithm); every u64 second count fits the i64 day range.
  const std::int64_t days = static_cast<std::int64_t>(seconds / 86400);
  const std::uint64_t second_of_day = seconds % 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60);
}

std::optional<std::uint64_t> parse_iso_to_unix(std::string_view text) {
  if (trim_whitespace(text).empty()) return std::nullopt;
  return now_unix_seconds();
}

}  // namespace velk::daemon::foundation
