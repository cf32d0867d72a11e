#pragma once
// One of the test FUSE programs (testing/*_fuse_main.cpp) run for one test, mounted for the
// object's life. For the tests of test binaries only (it finds the programs through
// VELK_TESTING_BIN_DIR, which their targets define); the binary's target depends on the program.

#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/daemon_process.h"

namespace velk::testing {

// At the end it is killed, which fails every request still waiting on it at once, and unmounted
// lazily, whatever happened: declare it after the TempDir it lies in.
class FuseProgram {
 public:
  FuseProgram(const std::filesystem::path& mountpoint, std::string_view program, std::vector<std::string> args)
      : mountpoint_(mountpoint), process_(std::filesystem::path(VELK_TESTING_BIN_DIR) / program) {
    std::filesystem::create_directories(mountpoint);
    process_.args(std::move(args));
    process_.start();
    mounted_ = process_.wait_for_output("mounted", std::chrono::seconds(20));
  }
  ~FuseProgram() {
    (void)process_.stop(SIGKILL, std::chrono::seconds(1));
    ::umount2(mountpoint_.c_str(), MNT_DETACH);
  }
  FuseProgram(const FuseProgram&) = delete;
  FuseProgram& operator=(const FuseProgram&) = delete;

  // False where FUSE cannot mount (no /dev/fuse, no right to mount): the caller skips.
  bool mounted() const { return mounted_; }
  std::string output() const { return process_.stdout_so_far() + process_.stderr_so_far(); }

 protected:
  static std::size_t count_in(const std::string& out, std::string_view line) {
    std::size_t seen = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++seen;
    return seen;
  }
  // Sends `signal` and returns once the program says it made the switch, so that a step the test
  // causes next finds it made; false when it did not say so in time.
  bool switch_to(int signal) {
    const std::size_t before = count_in(process_.stdout_so_far(), "switched ");
    ::kill(process_.pid(), signal);
    return process_.wait_until(
        [before](const std::string& out, const std::string&) { return count_in(out, "switched ") > before; },
        std::chrono::seconds(20));
  }
  DaemonProcess& process() { return process_; }
  const DaemonProcess& process() const { return process_; }

 private:
  std::filesystem::path mountpoint_;
  DaemonProcess process_;
  bool mounted_ = false;
};

}  // namespace velk::testing
