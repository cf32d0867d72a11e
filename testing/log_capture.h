#pragma once
// Collects every log line the daemon's logger emits (after level filtering) while it lives.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/log.h"

namespace velk::testing {

class LogCapture {
 public:
  struct Entry {
    daemon::foundation::log::Level level;
    std::string target;
    std::string line;
    std::chrono::steady_clock::time_point at;  // when it was emitted
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  std::vector<Entry> entries() const;
  // All lines joined with "\n", for assert_no_secrets and the like.
  std::string text() const;
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view text) const;  // lines holding `text`
  // When each line holding `text` was emitted, in order: a lower bound on the time between two
  // events that are logged as they happen.
  std::vector<std::chrono::steady_clock::time_point> times_of(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  int observer_id_ = 0;
};

}  // namespace velk::testing
