#include "daemon/cloud/request_signing.h"

#include <set>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "testing/temp_dir.h"

namespace velk::daemon::cloud {
namespace {

TEST(RequestSigning, NonceIsThirtyTwoLowerCaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string nonce = generate_nonce();
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RequestSigning, FallbackNoncesOfOneSecondDifferByTheCounter) {
  velk::testing::TempDir dir;
  const auto short_source = dir.write("short", "12345");  // ends before 16 bytes
  const auto before = NONCE_FALLBACK_COUNTER.load();
  const std::string a = generate_nonce_from(dir / "missing");
  const std::string b = generate_nonce_from(short_source);
  EXPECT_EQ(NONCE_FALLBACK_COUNTER.load(), before + 2);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_NE(fallback_nonce(1700000000), fallback_nonce(1700000000));
}

TEST(RequestSigning, NonceFromAFileIsItsFirstSixteenBytesInHex) {
  velk::testing::TempDir dir;
  const auto source = dir.write("random", std::string("\x00\x01\xfe\xff", 4) + "ABCDEFGHIJKLmore");
  const auto before = NONCE_FALLBACK_COUNTER.load();
  EXPECT_EQ(generate_nonce_from(source), "0001feff4142434445464748494a4b4c");
  EXPECT_EQ(NONCE_FALLBACK_COUNTER.load(), before);
}

TEST(RequestSigning, TimestampIsWholeSecondsAndZeroBeforeTheEpoch) {
  foundation::ManualClock clock;
  foundation::ScopedClock scoped(clock);
  clock.set_unix_seconds(1700000000);
  EXPECT_EQ(signed_request_timestamp_now(), "1700000000");
  clock.set_unix_seconds(-5);
  EXPECT_EQ(signed_request_timestamp_now(), "0");
}

}  // namespace
}  // namespace velk::daemon::cloud
