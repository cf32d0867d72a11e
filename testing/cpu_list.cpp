#include "testing/cpu_list.h"

#include <fstream>
#include <string>

namespace velk::testing {

std::size_t cpus_in_list(std::string_view list) {
  std::size_t count = 0;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string range(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (range.find_first_of("0123456789") == std::string::npos) continue;
    const auto dash = range.find('-');
    const std::size_t first = std::stoul(range.substr(0, dash));
    const std::size_t last = dash == std::string::npos ? first : std::stoul(range.substr(dash + 1));
    count += last - first + 1;
  }
  return count;
}

std::size_t online_cpu_count() {
  std::ifstream file("/sys/devices/system/cpu/online");
  std::string list;
  std::getline(file, list);
  return cpus_in_list(list);
}

std::size_t allowed_cpu_count() {
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Cpus_allowed_list:")) return cpus_in_list(std::string_view(line).substr(line.find(':') + 1));
  }
  return 0;
}

}  // namespace velk::testing
