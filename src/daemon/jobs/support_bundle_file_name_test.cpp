#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/jobs/support_bundle.h"

namespace velk::daemon::jobs {
namespace {

constexpr long long kNamedAt = 1765700000;

TEST(SupportBundleFileName, SlugsTheDeviceName) {
  foundation::ManualClock clock;
  clock.set_unix_seconds(kNamedAt);
  foundation::ScopedClock use_clock(clock);
  struct Case {
    std::string name;
    std::string slug;
  };
  const Case cases[] = {
      {"  Kitchen Pi #2  ", "kitchen-pi--2"},
      // Unicode white space is trimmed too: tab, line feed, U+00A0, U+3000, U+2029.
      {"\t\n\u00a0Kitchen Pi #2\u3000\u2029", "kitchen-pi--2"},
      {"\u00dcn\u00efcode", "n-code"},
      {"***", "ondrel-agent"},
      {"  \u00a0 ", "ondrel-agent"},
      {"", "ondrel-agent"},
      {"-x-", "x"},
      // U+0130 lower-cases to "i" and U+0307, U+212A to "k".
      {"\u0130stanbul", "i-stanbul"},
      {"LAB \u0130", "lab-i"},
      {"\u212Aelvin Lab", "kelvin-lab"},
      {"\u212A", "k"},
      // Each other character becomes one "-", however many bytes it takes.
      {"Pi\u00e9\U0001F600X", "pi--x"},
      {"pi\xff" "2", "pi-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_support_bundle_file_name(c.name), c.slug + "-support-bundle-" + std::to_string(kNamedAt) + ".json")
        << c.name;
  }
}

TEST(SupportBundleFileName, ClockBeforeTheEpochGivesZero) {
  foundation::ManualClock clock;
  clock.set_unix_seconds(-5);
  foundation::ScopedClock use_clock(clock);
  EXPECT_EQ(build_support_bundle_file_name("Pi"), "pi-support-bundle-0.json");
}

}  // namespace
}  // namespace velk::daemon::jobs
