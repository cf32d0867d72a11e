#include "daemon/telemetry/gpio_pins.h"

#include <chrono>
#include <limits>
#include <string>

#include "daemon/foundation/command_runner.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/health/text_fields.h"

namespace velk::daemon::telemetry {
namespace {

using foundation::trim_whitespace;

// gpioinfo lists the lines of the local chips at once; the bound keeps a hung one from holding the sync.
constexpr std::chrono::seconds kGpioinfoTimeLimit{30};

std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = trim_whitespace(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

}  // namespace

std::optional<DeviceGpioPinState> parse_gpioinfo_pin_line(std::string_view line, std::string_view chip) {
  if (!line.starts_with("line")) return std::nullopt;
  std::string_view rest = trim_start(line.substr(4));
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto number = health::parse_signed_decimal(trim_whitespace(rest.substr(0, colon)));
  if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
      *number > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }

  rest = trim_start(rest.substr(colon + 1));
  if (!rest.starts_with('"')) return std::nullopt;
  const auto name_end = rest.find('"', 1);
  if (name_end == std::string_view::npos) return std::nullopt;
  const std::string_view name = rest.substr(1, name_end - 1);
  if (name == "-") return std::nullopt;

  rest = trim_start(rest.substr(name_end + 1));
  std::string_view direction;
  if (rest.starts_with("input")) {
    direction = "input";
  } else if (rest.starts_with("output")) {
    direction = "output";
  } else {
    return std::nullopt;
  }
  const std::string_view attributes = rest.substr(direction.size());

  std::optional<std::string> consumer;
  constexpr std::string_view kConsumer = "consumer=\"";
  if (const auto start = attributes.find(kConsumer); start != std::string_view::npos) {
    const auto value_start = start + kConsumer.size();
    if (const auto end = attributes.find('"', value_start); end != std::string_view::npos) {
      consumer = std::string(attributes.substr(value_start, end - value_start));
    }
  }

  return DeviceGpioPinState{.chip = std::string(chip),
                            .line = static_cast<std::int32_t>(*number),
                            .name = std::string(name),
                            .direction = std::string(direction),
                            .active_low = attributes.find("active-low") != std::string_view::npos,
                            .consumer = std::move(consumer)};
}

std::vector<DeviceGpioPinState> parse_gpioinfo_output(std::string_view output) {
  std::vector<DeviceGpioPinState> pins;
  std::optional<std::string> chip;
  for (const std::string_view raw : foundation::split_lines(output)) {
    const std::string_view line = trim_whitespace(raw);
    if (line.empty()) continue;

    if (const auto dash = line.find(" - "); dash != std::string_view::npos) {
      if (line.starts_with("gpiochip")) chip = std::string(line.substr(0, dash));
      continue;
    }
    if (!chip || !line.starts_with("line")) continue;
    if (auto pin = parse_gpioinfo_pin_line(line, *chip)) pins.push_back(std::move(*pin));
  }
  return pins;
}

std::vector<DeviceGpioPinState> read_gpio_pin_states() {
  const auto output = foundation::run_command_blocking("gpioinfo", {}, kGpioinfoTimeLimit);
  if (!output) return {};
  return parse_gpioinfo_output(*output);
}

}  // namespace velk::daemon::telemetry
