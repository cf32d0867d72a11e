#pragma once
// testing/slow_fuse_main.cpp run for one test: a FUSE file system whose lookups, opens or stats are
// held until the test releases them. For the tests of test binaries only (it finds the program through
// VELK_TESTING_BIN_DIR, which their targets define); the binary's target depends on slow-fuse.

#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "testing/daemon_process.h"

namespace velk::testing {

// Mounted at `mountpoint` for the object's life, its steps held until release(). At the end it is
// killed, which fails every request still waiting on it at once, and unmounted lazily, whatever
// happened: declare it after the TempDir it lies in.
class SlowFuse {
 public:
  // `slow`: "lookup", "open", "getattr", "unlink" (each unlink and rmdir) or "read" (a read of
  // big.bin past its first 400 KiB), the step that is held; the first `answered` of them are
  // answered at once (a server that answers a first look and is gone by the next).
  SlowFuse(const std::filesystem::path& mountpoint, const std::string& slow, int answered = 0)
      : mountpoint_(mountpoint), process_(std::filesystem::path(VELK_TESTING_BIN_DIR) / "slow-fuse") {
    std::filesystem::create_directories(mountpoint);
    process_.args({mountpoint.string(), slow, std::to_string(answered)});
    process_.start();
    mounted_ = process_.wait_for_output("mounted", std::chrono::seconds(20));
  }
  ~SlowFuse() {
    (void)process_.stop(SIGKILL, std::chrono::seconds(1));
    ::umount2(mountpoint_.c_str(), MNT_DETACH);
  }
  SlowFuse(const SlowFuse&) = delete;
  SlowFuse& operator=(const SlowFuse&) = delete;

  bool mounted() const { return mounted_; }
  std::string output() const { return process_.stdout_so_far() + process_.stderr_so_far(); }
  // Steps held so far.
  std::size_t held() const { return held_in(process_.stdout_so_far()); }
  bool wait_for_held(std::size_t count) {
    return process_.wait_until([count](const std::string& out, const std::string&) { return held_in(out) >= count; },
                               std::chrono::seconds(20));
  }
  // Each returns once the file system has made the change, so that a step the test causes next
  // finds it made; false when it did not say so in time.
  bool release() { return switch_to(SIGUSR1); }
  bool hold() { return switch_to(SIGUSR2); }

 private:
  static std::size_t count_in(const std::string& out, std::string_view line) {
    std::size_t seen = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++seen;
    return seen;
  }
  static std::size_t held_in(const std::string& out) { return count_in(out, "held "); }

  bool switch_to(int signal) {
    const std::size_t before = count_in(process_.stdout_so_far(), "switched ");
    ::kill(process_.pid(), signal);
    return process_.wait_until(
        [before](const std::string& out, const std::string&) { return count_in(out, "switched ") > before; },
        std::chrono::seconds(20));
  }

  std::filesystem::path mountpoint_;
  DaemonProcess process_;
  bool mounted_ = false;
};

}  // namespace velk::testing
