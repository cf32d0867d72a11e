// The `gpioinfo` listing parser, on a whole listing and on single rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/telemetry/gpio_pins.h"

namespace telemetry = velk::daemon::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& pin : telemetry::parse_gpioinfo_output(text)) {
    if (pin.direction != "input" && pin.direction != "output") std::abort();
  }
  (void)telemetry::parse_gpioinfo_pin_line(text, "gpiochip0");
  return 0;
}
