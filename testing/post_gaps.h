#pragma once
// Watches how often the fake cloud receives one route (telemetry posts): the longest time between
// two of them, looked at every 20 ms from a thread of its own, for the figures a test prints. No
// test asserts on it: a test waits for posts to come, which load cannot decide.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "testing/fake_cloud.h"

namespace velk::testing {

// VELK_FIGURES_HOLD_SECONDS, when set: the tests that print these figures then hold what they hold
// for that long, print, and end there, for a run of before and after figures.
inline std::optional<std::chrono::seconds> figures_hold() {
  const char* text = std::getenv("VELK_FIGURES_HOLD_SECONDS");
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::chrono::seconds(std::strtol(text, nullptr, 10));
}

class PostGaps {
 public:
  PostGaps(const FakeCloud& cloud, std::string route) : cloud_(cloud), route_(std::move(route)) {
    watcher_ = std::thread([this] { watch(); });
  }
  ~PostGaps() {
    stop_ = true;
    watcher_.join();
  }
  PostGaps(const PostGaps&) = delete;
  PostGaps& operator=(const PostGaps&) = delete;

  // The longest time between two posts, and since the last one, in seconds.
  double longest_seconds() const { return longest_ms_.load() / 1000.0; }
  void print(const std::string& what) const {
    std::printf("longest time between two telemetry posts, %s: %.1f s\n", what.c_str(), longest_seconds());
    std::fflush(stdout);
  }

 private:
  void watch() {
    std::size_t seen = cloud_.request_count(route_);
    auto last = std::chrono::steady_clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto now = std::chrono::steady_clock::now();
      const std::size_t count = cloud_.request_count(route_);
      if (count != seen) {
        seen = count;
        last = now;
      }
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      longest_ms_ = std::max<long long>(longest_ms_.load(), gap);
    }
  }

  const FakeCloud& cloud_;
  const std::string route_;
  std::atomic<long long> longest_ms_{0};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace velk::testing
