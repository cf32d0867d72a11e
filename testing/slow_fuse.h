#pragma once
// testing/slow_fuse_main.cpp run for one test: a FUSE file system whose lookups, opens or stats are
// held until the test releases them. For the tests of test binaries only (it finds the program through
// VELK_TESTING_BIN_DIR, which their targets define); the binary's target depends on slow-fuse.

#include <filesystem>
#include <string>

#include "testing/fuse_program.h"

namespace velk::testing {

// Mounted at `mountpoint` for the object's life (testing/fuse_program.h), its steps held until
// release().
class SlowFuse : public FuseProgram {
 public:
  // `slow`: "lookup", "open", "getattr", "unlink" (each unlink and rmdir) or "read" (a read of
  // big.bin past its first 400 KiB), the step that is held; the first `answered` of them are
  // answered at once (a server that answers a first look and is gone by the next).
  SlowFuse(const std::filesystem::path& mountpoint, const std::string& slow, int answered = 0)
      : FuseProgram(mountpoint, "slow-fuse", {mountpoint.string(), slow, std::to_string(answered)}) {}

  // Steps held so far.
  std::size_t held() const { return held_in(process().stdout_so_far()); }
  bool wait_for_held(std::size_t count) {
    return process().wait_until(
        [count](const std::string& out, const std::string&) { return held_in(out) >= count; },
        std::chrono::seconds(20));
  }
  // Each returns once the file system has made the change, so that a step the test causes next
  // finds it made; false when it did not say so in time.
  bool release() { return switch_to(SIGUSR1); }
  bool hold() { return switch_to(SIGUSR2); }

 private:
  static std::size_t held_in(const std::string& out) { return count_in(out, "held "); }
};

}  // namespace velk::testing
