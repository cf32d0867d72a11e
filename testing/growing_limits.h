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
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::testing {

// `first`, then doubled, six times: up to 32 times `first`.
inline std::vector<std::chrono::milliseconds> growing_limits(std::chrono::milliseconds first) {
  std::vector<std::chrono::milliseconds> limits;
  for (int i = 0; i < 6; ++i) limits.push_back(first * (1 << i));
  return limits;
}

// Whether a fake's own record shows the set-up of an attempt begun at `started` under `limit`
// running late: its next write after the first `before` in `sent` (times it noted, of heads or
// pieces) came after the first half of the limit, or not at all. Such an attempt proves nothing
// and is made again; any other is final.
inline bool sent_late(const std::vector<std::chrono::steady_clock::time_point>& sent, std::size_t before,
                      std::chrono::steady_clock::time_point started, std::chrono::milliseconds limit) {
  return sent.size() <= before || sent[before] - started > limit / 2;
}

// Whether at least `limit` passed since `started`, taken before the attempt began: an attempt
// under `limit` that gave up sooner enforced it early. A lower bound, which load cannot break.
inline ::testing::AssertionResult waited_at_least(std::chrono::steady_clock::time_point started,
                                                  std::chrono::milliseconds limit) {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (waited >= limit) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "gave up after " << waited.count() << " ms of a " << limit.count()
                                       << " ms limit";
}

}  // namespace velk::testing
