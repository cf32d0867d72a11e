#pragma once
// Marks that a test's own set-up leaves as it goes, on the machine's boot-time clock, which the
// shell reads from /proc/uptime without starting a program and every process reads alike. A test
// of a limit retries an attempt only when these show that a busy host kept its set-up late, never
// because of the outcome under test.

#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velk::testing {

// Now on the boot-time clock.
inline std::chrono::milliseconds boot_time_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::milliseconds(now.tv_sec * 1000 + now.tv_nsec / 1'000'000);
}

// A shell command that adds a line with the boot time to `file`: /proc/uptime in hundredths of a
// second, read by the shell's own `read`.
inline std::string shell_mark(const std::filesystem::path& file) {
  return "read up _ </proc/uptime; echo \"$up\" >> '" + file.string() + "'";
}

// The latest the first mark in `file` can have been made (/proc/uptime drops what is below a
// hundredth); none without a whole line.
inline std::optional<std::chrono::milliseconds> first_mark(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line) || in.eof()) return std::nullopt;
  const auto dot = line.find('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  try {
    const long long seconds = std::stoll(line.substr(0, dot));
    const long long hundredths = std::stoll(line.substr(dot + 1, 2));
    return std::chrono::milliseconds(seconds * 1000 + hundredths * 10 + 10);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether `file` holds a mark made within the first half of `limit` from `start`: the part under
// test then had at least the other half for its own work.
inline bool marked_in_first_half(const std::filesystem::path& file, std::chrono::milliseconds start,
                                 std::chrono::milliseconds limit) {
  const auto mark = first_mark(file);
  return mark && *mark <= start + limit / 2;
}

}  // namespace velk::testing
