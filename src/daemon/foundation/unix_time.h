#pragma once
// Whole seconds since the Unix epoch and their UTC texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::daemon::foundation {

// The current wall-clock time (current_clock()), fractions dropped; 0 when the clock reads before 1970.
std::uint64_t now_unix_seconds();

// "YYYY-MM-DDTHH:MM:SSZ" in the proleptic Gregorian calendar, the year padded to at least four digits.
std::string utc_iso_from_unix_seconds(std::uint64_t seconds);

// A timestamp from the cloud: none for an empty or blank text, else the device's current time.
// The text itself is not read; the device's own clock is what the callers keep.
std::optional<std::uint64_t> parse_iso_to_unix(std::string_view text);

}  // namespace velk::daemon::foundation
