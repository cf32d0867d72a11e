#pragma once
// Peak memory of a benchmark pass, read from /proc/self/status.

#include <fstream>
#include <string>

namespace velk::testing {

// A "VmRSS:"-style field of /proc/self/status in KiB; -1 when missing.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// Resets the peak RSS ("VmHWM:") to the current RSS.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace velk::testing
