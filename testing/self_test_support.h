#pragma once
// Helpers for velk_testing's own tests: run one fake from a FakeBin as the code under test would.

#include <chrono>
#include <string>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/fake_bin.h"

namespace velk::testing {

inline ProcessResult run_fake(const FakeBin& bin, const std::string& name, std::vector<std::string> args,
                              std::optional<std::string> input = std::nullopt) {
  DaemonProcess p(bin.program_path(name));
  p.args(std::move(args)).path(bin.path_with_bin_first());
  if (input) p.stdin_text(*input);
  return p.run(std::chrono::seconds(30));
}

}  // namespace velk::testing
