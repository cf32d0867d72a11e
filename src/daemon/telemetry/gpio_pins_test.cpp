#include "daemon/telemetry/gpio_pins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_bin.h"
#include "testing/scoped_env.h"

namespace velk::daemon::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

DeviceGpioPinState pin(std::string chip, std::int32_t line, std::string name, std::string direction,
                       bool active_low = false, std::optional<std::string> consumer = std::nullopt) {
  return {std::move(chip), line, std::move(name), std::move(direction), active_low, std::move(consumer)};
}

// What libgpiod 2's gpioinfo prints.
constexpr std::string_view kListing =
    "gpiochip0 - 4 lines:\r\n"
    "\tline   0:\t\"ID_SDA\"        \tinput\r\n"
    "\tline   1:\t\"-\"             \tinput\n"
    "\tline   2:\t\"GPIO2\"         \toutput active-low consumer=\"led0\"\n"
    "\tline   3:\t\"GPIO3\"         \tinput bias=pull-up consumer=\"\"\n"
    "\n"
    "gpiochip1 - 2 lines:\n"
    "\tline   0:\t\"BT_ON\"         \toutput consumer=\"shutdown\"\n"
    "\tline   1:\t\"WL_ON\"         \tinput edges=both debounce-period=10ms\n";

TEST(GpioPins, ReadsTheNewerListingLayout) {
  EXPECT_THAT(parse_gpioinfo_output(kListing),
              ElementsAre(pin("gpiochip0", 0, "ID_SDA", "input"),
                          pin("gpiochip0", 2, "GPIO2", "output", true, "led0"),
                          pin("gpiochip0", 3, "GPIO3", "input", false, ""),
                          pin("gpiochip1", 0, "BT_ON", "output", false, "shutdown"),
                          pin("gpiochip1", 1, "WL_ON", "input")));
}

TEST(GpioPins, OlderListingLayoutGivesNoPins) {
  // libgpiod 1 (Debian 12) puts the consumer, or "unused", before the direction.
  EXPECT_THAT(parse_gpioinfo_output("gpiochip0 - 2 lines:\n"
                                    "\tline   0:      \"ID_SDA\"       unused   input  active-high\n"
                                    "\tline   1:      \"GPIO1\"     \"kernel\"  output  active-high [used]\n"),
              IsEmpty());
}

TEST(GpioPins, RowsThatAreNotPins) {
  const std::string_view rows[] = {
      "line 5: \"-\" input",                // unnamed line
      "line 5: \"X\" unused input",         // direction not next
      "line 5: \"X\" in",                   // neither word
      "line 5: X input",                    // name without quotes
      "line 5: \"X input",                  // no closing quote
      "line 5 \"X\" input",                 // no colon
      "line five: \"X\" input",             // no number
      "line 3000000000: \"X\" input",       // beyond 32 bits
      "line +-5: \"X\" input",              // two signs
  };
  for (std::string_view row : rows) EXPECT_EQ(parse_gpioinfo_pin_line(row, "gpiochip0"), std::nullopt) << row;

  EXPECT_EQ(parse_gpioinfo_pin_line("line +7: \"X\" inputish consumer=\"a", "c"), pin("c", 7, "X", "input"));
  EXPECT_EQ(parse_gpioinfo_pin_line("line -2:\"X\"output", "c"), pin("c", -2, "X", "output"));
}

TEST(GpioPins, HeadersDecideTheChip) {
  EXPECT_THAT(parse_gpioinfo_output("line 1: \"EARLY\" input\n"
                                    "chip - not a gpio header\n"
                                    "line 2: \"STILL_EARLY\" input\n"
                                    "gpiochip7 - 1 lines:\n"
                                    "line 3: \"A - B\" input\n"
                                    "line 4: \"OK\" input\n"
                                    "other - header\n"
                                    "line 5: \"KEPT\" output\n"),
              ElementsAre(pin("gpiochip7", 4, "OK", "input"), pin("gpiochip7", 5, "KEPT", "output")));
}

TEST(GpioPins, RunsGpioinfoFromPath) {
  testing::FakeBin bin;
  testing::ScopedEnv env;
  env.set("PATH", bin.path_with_bin_first());

  bin.program("gpioinfo").on({}).stdout(std::string(kListing)).exit(0);
  EXPECT_EQ(read_gpio_pin_states().size(), 5u);
  EXPECT_THAT(bin.call_lines("gpioinfo"), ElementsAre(""));

  bin.program("gpioinfo").clear_rules().on({}).stdout(std::string(kListing)).exit(1);
  EXPECT_THAT(read_gpio_pin_states(), IsEmpty());

  env.set("PATH", (bin.root() / "nowhere").string());
  EXPECT_THAT(read_gpio_pin_states(), IsEmpty());
}

}  // namespace
}  // namespace velk::daemon::telemetry
