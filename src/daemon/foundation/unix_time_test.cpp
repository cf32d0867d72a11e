#include "daemon/foundation/unix_time.h"

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"

namespace velk::daemon::foundation {
namespace {

TEST(UtcIsoFromUnixSeconds, WritesGregorianUtc) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4102444800, "2100-01-01T00:00:00Z"},
      {4102358400, "2099-12-31T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},  // the year grows past four digits
  };
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(utc_iso_from_unix_seconds(seconds), expected) << seconds;
}

TEST(UtcIsoFromUnixSeconds, LargestValueDoesNotOverflow) {
  EXPECT_EQ(utc_iso_from_unix_seconds(UINT64_MAX), "584554051223-11-09T07:00:15Z");
}

TEST(NowUnixSeconds, FollowsTheInstalledClock) {
  ManualClock clock;
  ScopedClock installed(clock);
  clock.set_unix_seconds(1700000000);
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(now_unix_seconds(), 1700000000u);
  clock.set_unix_seconds(-5);
  EXPECT_EQ(now_unix_seconds(), 0u);
  clock.set_wall(std::chrono::system_clock::time_point{} - std::chrono::milliseconds(1));
  EXPECT_EQ(now_unix_seconds(), 0u);
}

TEST(NowUnixSeconds, RealClockIsAfter2020) { EXPECT_GT(now_unix_seconds(), 1577836800u); }

TEST(ParseIsoToUnix, GivesTheDeviceTimeForAnyNonBlankText) {
  ManualClock clock;
  ScopedClock installed(clock);
  clock.set_unix_seconds(1800000000);
  EXPECT_EQ(parse_iso_to_unix("   "), std::nullopt);
  EXPECT_EQ(parse_iso_to_unix(""), std::nullopt);
  EXPECT_EQ(parse_iso_to_unix("1999-05-01T10:00:00Z"), 1800000000u);
  EXPECT_EQ(parse_iso_to_unix("not a time"), 1800000000u);
}

}  // namespace
}  // namespace velk::daemon::foundation
