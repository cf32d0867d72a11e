#include "daemon/health/resource_readings.h"

#include <charconv>
#include <string>

#include "common/file_reader.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/text.h"
#include "daemon/health/text_fields.h"

namespace velk::daemon::health {
namespace {

constexpr std::uint64_t kLowDiskBytes = 1073741824;  // 1 GiB

bool memory_is_low(const MemoryReading& memory) {
  if (!memory.total_kib || !memory.available_kib || *memory.total_kib == 0) return false;
  std::uint64_t available_times_ten = 0;
  if (__builtin_mul_overflow(*memory.available_kib, std::uint64_t{10}, &available_times_ten)) return false;
  return available_times_ten < *memory.total_kib;
}

}  // namespace

MemoryReading parse_meminfo(std::string_view text) {
  MemoryReading memory;
  for (std::string_view line : foundation::split_lines(text)) {
    const auto pieces = split_whitespace(line);
    if (pieces.empty()) continue;
    std::optional<std::uint64_t>* target = nullptr;
    if (pieces[0] == "MemTotal:") target = &memory.total_kib;
    else if (pieces[0] == "MemAvailable:") target = &memory.available_kib;
    if (target == nullptr) continue;
    *target = pieces.size() > 1 ? parse_unsigned_decimal(pieces[1]) : std::nullopt;
  }
  return memory;
}

std::optional<double> parse_load_average(std::string_view text) {
  const auto pieces = split_whitespace(text);
  if (pieces.empty()) return std::nullopt;
  std::string_view first = pieces[0];
  // The parser takes a sign of "-" only; a single leading "+" is accepted too.
  if (first.size() > 1 && first[0] == '+' && first[1] != '-' && first[1] != '+') first.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  if (ec != std::errc() || end != first.data() + first.size()) return std::nullopt;
  return value;
}

ResourceSnapshot collect_resource_snapshot(const std::filesystem::path& disk_mount, const SystemReadings& system) {
  ResourceSnapshot resources;
  MemoryReading memory;
  if (auto text = common::read_utf8_file(foundation::system_path("/proc/meminfo"))) memory = parse_meminfo(*text);
  resources.memory_total_kib = memory.total_kib;
  resources.memory_available_kib = memory.available_kib;
  if (auto text = common::read_utf8_file(foundation::system_path("/proc/loadavg"))) {
    resources.load_average_1m = parse_load_average(*text);
  }

  const std::optional<DiskStats> disk = system.disk_stats(disk_mount);
  if (disk) {
    resources.disk_total_bytes = disk->total_bytes;
    resources.disk_available_bytes = disk->available_bytes;
  }
  resources.disk_mount = disk_mount.string();

  if (memory_is_low(memory)) resources.warnings.emplace_back("memory available is below 10%");
  if (disk && disk->available_bytes < kLowDiskBytes)
    resources.warnings.emplace_back("disk space under the velk state path is below 1 GiB");
  // A state file the disk refuses (full, read-only, failing) makes the device degraded until it
  // is written again, so the operator sees it in the hints and the cloud in the telemetry.
  for (const auto& fault : foundation::state_write_faults()) {
    resources.warnings.push_back(foundation::state_write_fault_warning(fault));
  }
  return resources;
}

}  // namespace velk::daemon::health
