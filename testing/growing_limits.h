#pragma once
// Limits for a test whose own set-up has to finish within the limit under test (a child that
// must print before it is killed, an answer head that must come before the body's deadline). A
// busy host may keep the set-up past a short limit; such an attempt proves nothing, and the test
// makes it again with twice the limit, so that load slows the test but never decides it:
//
//   for (const auto limit : growing_limits(1s)) {
//     ... run under `limit` ...
//     if (!set_up_finished) continue;
//     ... assertions ...
//     return;
//   }
//   FAIL() << "the set-up never finished within the limit";

#include <chrono>
#include <vector>

namespace velk::testing {

// `first`, then doubled, six times: up to 32 times `first`.
inline std::vector<std::chrono::milliseconds> growing_limits(std::chrono::milliseconds first) {
  std::vector<std::chrono::milliseconds> limits;
  for (int i = 0; i < 6; ++i) limits.push_back(first * (1 << i));
  return limits;
}

}  // namespace velk::testing
