#pragma once
// The device's GPIO lines as the `gpioinfo` program on PATH lists them (libgpiod 2 layout:
// "gpiochip0 - 54 lines:" headers, then `line 4: "GPIO4" input consumer="kernel"` rows).

#include <optional>
#include <string_view>
#include <vector>

#include "daemon/telemetry/telemetry_sections.h"

namespace velk::daemon::telemetry {

// One listing row after its "line" word was found; none when the row is not a usable pin.
std::optional<DeviceGpioPinState> parse_gpioinfo_pin_line(std::string_view line, std::string_view chip);

// Every pin of a whole listing, in its order. Rows before the first "gpiochip" header are ignored.
std::vector<DeviceGpioPinState> parse_gpioinfo_output(std::string_view output);

// Runs `gpioinfo` without arguments; no pins when it is missing or fails.
std::vector<DeviceGpioPinState> read_gpio_pin_states();

}  // namespace velk::daemon::telemetry
