#include "daemon/health/resource_readings.h"

#include <gtest/gtest.h>

#include "daemon/foundation/system_root.h"
#include "testing/temp_dir.h"

namespace velk::daemon::health {
namespace {

using U = std::optional<std::uint64_t>;

TEST(ParseMeminfo, Lines) {
  struct Case {
    std::string text;
    U total, available;
  };
  const Case cases[] = {
      {"MemTotal:  1000 kB\r\nMemAvailable: 99 kB\n", 1000, 99},
      {"MemTotal: +12 kB\nMemAvailable: -1 kB\n", 12, std::nullopt},
      {"MemTotal:\nMemAvailable: 5x kB\n", std::nullopt, std::nullopt},
      {"MemTotal: 10\nMemTotal: bad\nMemAvailable: 1\nMemAvailable: 2\n", std::nullopt, 2},
      {"memtotal: 10\nMemTotal 10\n MemTotal: 7", 7, std::nullopt},
      {"MemTotal: 18446744073709551616 kB\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const MemoryReading m = parse_meminfo(c.text);
    EXPECT_EQ(m.total_kib, c.total) << c.text;
    EXPECT_EQ(m.available_kib, c.available) << c.text;
  }
}

TEST(ParseLoadAverage, FirstField) {
  EXPECT_EQ(parse_load_average("0.42 0.30 0.20 1/100 999\n"), 0.42);
  EXPECT_EQ(parse_load_average("  50.0 1 1"), 50.0);
  EXPECT_EQ(parse_load_average("+2 1 1"), 2.0);
  EXPECT_EQ(parse_load_average("abc 1 1"), std::nullopt);
  EXPECT_EQ(parse_load_average(""), std::nullopt);
  EXPECT_EQ(parse_load_average("1.5x"), std::nullopt);
}

struct ResourceCase {
  std::string name;
  std::optional<std::string> meminfo;  // none: no file
  std::optional<std::uint64_t> disk_available;  // none: statvfs fails
  std::vector<std::string> warnings;
};

TEST(CollectResourceSnapshot, ReadingsAndWarningsFromFixtures) {
  const std::string kMemory = "memory available is below 10%";
  const std::string kDisk = "disk space under the velk state path is below 1 GiB";
  const std::vector<ResourceCase> cases = {
      {.name = "100 of 1000 is not below 10%", .meminfo = "MemTotal: 1000 kB\nMemAvailable: 100 kB\n",
       .disk_available = std::uint64_t{1} << 30},
      {.name = "99 of 1000 is", .meminfo = "MemTotal: 1000 kB\nMemAvailable: 99 kB\n",
       .disk_available = std::uint64_t{1} << 30, .warnings = {kMemory}},
      {.name = "total 0", .meminfo = "MemTotal: 0 kB\nMemAvailable: 0 kB\n", .disk_available = std::uint64_t{1} << 30},
      {.name = "no MemAvailable", .meminfo = "MemTotal: 1000 kB\n", .disk_available = std::uint64_t{1} << 30},
      {.name = "available times ten overflows", .meminfo = "MemTotal: 1000 kB\nMemAvailable: 18446744073709551615 kB\n",
       .disk_available = std::uint64_t{1} << 30},
      {.name = "one byte under 1 GiB", .meminfo = "MemTotal: 1000 kB\nMemAvailable: 10 kB\n",
       .disk_available = (std::uint64_t{1} << 30) - 1, .warnings = {kMemory, kDisk}},
      {.name = "no meminfo, no disk"},
  };
  for (const ResourceCase& c : cases) {
    testing::TempDir dir;
    if (c.meminfo) dir.write("proc/meminfo", *c.meminfo);
    dir.write("proc/loadavg", "50.0 1.0 1.0 1/1 1\n");
    const foundation::ScopedSystemRoot root(dir.path());
    SystemReadings system;
    std::filesystem::path asked;
    system.disk_stats = [&](const std::filesystem::path& mount) -> std::optional<DiskStats> {
      asked = mount;
      if (!c.disk_available) return std::nullopt;
      return DiskStats{std::uint64_t{1} << 40, *c.disk_available};
    };
    const ResourceSnapshot r = collect_resource_snapshot("/data/root", system);
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
    EXPECT_EQ(asked, "/data/root");
    EXPECT_EQ(r.disk_mount, "/data/root");
    EXPECT_EQ(r.load_average_1m, 50.0) << "a high load raises nothing";
    EXPECT_EQ(r.disk_available_bytes, c.disk_available) << c.name;
    EXPECT_EQ(r.disk_total_bytes.has_value(), c.disk_available.has_value()) << c.name;
    if (!c.meminfo) {
      EXPECT_FALSE(r.memory_total_kib || r.memory_available_kib);
    }
  }
}

TEST(StatvfsDiskStats, RealFileSystemAndBadPaths) {
  testing::TempDir dir;
  const auto stats = statvfs_disk_stats(dir.path());
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->total_bytes, 0u);
  EXPECT_LE(stats->available_bytes, stats->total_bytes);
  EXPECT_FALSE(statvfs_disk_stats(dir / "missing"));
  EXPECT_FALSE(statvfs_disk_stats(std::filesystem::path(std::string("/tmp\0x", 6))));
}

}  // namespace
}  // namespace velk::daemon::health
