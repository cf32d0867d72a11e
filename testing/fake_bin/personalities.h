#pragma once
// Built-in behaviour of the ready-made fakes, used when no rule matches a call.

#include <string>
#include <vector>

#include "testing/fake_bin/protocol.h"

namespace velk::testing::fake_bin {

struct Answer {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// Stateful systemctl over state/systemctl.json. The caller holds the folder lock.
Answer systemctl_answer(const Layout& layout, const std::vector<std::string>& args);

// sudo: fails like a password prompt when asked to, else runs the command after sudo's own
// options (found on PATH). Returns only when it cannot run the command.
Answer sudo_run(const Control& control, const std::vector<std::string>& args);

// The agent CLI's session store (ondrel.cpp). The caller holds the folder lock.
Answer ondrel_answer(const Layout& layout, const std::vector<std::string>& args);

}  // namespace velk::testing::fake_bin
