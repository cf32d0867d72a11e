#include "daemon/foundation/version.h"

#include <gtest/gtest.h>

namespace velk::daemon::foundation {
namespace {

using Parts = std::vector<std::uint64_t>;

TEST(VersionParts, CollectsAsciiDigitRuns) {
  const std::pair<std::string, Parts> cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"release 2.10.0-rc4", {2, 10, 0, 4}},
      {"007", {7}},
      {"no digits", {}},
      {"", {}},
      {"1.99999999999999999999.3", {1, 3}},  // does not fit in 64 bits
      {"18446744073709551615", {18446744073709551615ULL}},
      {"18446744073709551616", {}},
      {"v1\xD9\xA3" "2", {1, 2}},  // ARABIC-INDIC DIGIT THREE separates runs
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(version_parts(text), expected) << text;
}

TEST(VersionMatchesExpected, ComparesNumberListsOnly) {
  struct Case {
    std::string actual, expected;
    bool matches;
  };
  const Case cases[] = {
      {"1.4", "1.4.0", false},
      {"build 1.4.0", "release 1.4.0", true},
      {"v1.2.3", "1.2.3", true},
      {"abc", "def", false},
      {"", "", false},
      {"1.2", "1.3", false},
      {"1.99999999999999999999.3", "1.3", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_matches_expected(c.actual, c.expected), c.matches) << c.actual << " vs " << c.expected;
  }
}

}  // namespace
}  // namespace velk::daemon::foundation
