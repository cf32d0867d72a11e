// The "/proc" readers of the health checks: meminfo, loadavg and the route table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/health/network_checks.h"
#include "daemon/health/resource_readings.h"
#include "daemon/health/text_fields.h"

namespace health = velk::daemon::health;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)health::parse_meminfo(text);
  (void)health::parse_load_average(text);
  if (auto interface = health::parse_default_route_interface(text)) {
    if (interface->empty()) std::abort();
  }
  for (std::string_view piece : health::split_whitespace(text.substr(0, 256))) {
    (void)health::parse_signed_decimal(piece);
    (void)health::parse_unsigned_hex_u32(piece);
    (void)health::parse_unsigned_decimal_u32(piece);
  }
  return 0;
}
