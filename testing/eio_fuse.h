#pragma once
// testing/eio_fuse_main.cpp run for one test: a folder mirrored at a mount point whose chosen files
// answer EIO, as a failing disk does, until the test lets them answer.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/fuse_program.h"

namespace velk::testing {

class EioFuse : public FuseProgram {
 public:
  // Reads: the files open and their reads fail. Looks: every look at their names (a stat, an open)
  // fails, whether a file is there or not.
  enum class Fails { Reads, Looks };
  // `backing` mirrored at `mountpoint`; `paths` (below the mount point) fail from the start.
  EioFuse(const std::filesystem::path& backing, const std::filesystem::path& mountpoint, Fails fails,
          const std::vector<std::string>& paths)
      : FuseProgram(mountpoint, "eio-fuse", arguments(backing, mountpoint, fails, paths)) {}

  // Each returns once the file system has made the change; false when it did not say so in time.
  bool answer() { return switch_to(SIGUSR1); }
  bool fail() { return switch_to(SIGUSR2); }

 private:
  static std::vector<std::string> arguments(const std::filesystem::path& backing,
                                            const std::filesystem::path& mountpoint, Fails fails,
                                            const std::vector<std::string>& paths) {
    std::filesystem::create_directories(backing);
    std::vector<std::string> args{backing.string(), mountpoint.string(), fails == Fails::Reads ? "read" : "look"};
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
  }
};

}  // namespace velk::testing
