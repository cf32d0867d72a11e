#include "daemon/foundation/daemon_error.h"

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

namespace velk::daemon::foundation {
namespace {

Result<std::unique_ptr<int>> boxed(int value) {
  if (value < 0) return fail(DaemonError::io(ENOENT));
  return std::make_unique<int>(value);
}

Status check(int value) {
  if (value == 0) return fail_message("zero is not allowed");
  return {};
}

// Each step's error goes up unchanged; the steps after it do not run.
Result<int> doubled_after_checks(int value, int& steps) {
  VELK_TRY(check(value));
  ++steps;
  const std::unique_ptr<int> box = VELK_TRY(boxed(value));
  ++steps;
  return *box * 2;
}

TEST(VelkTry, GivesTheValueOrPassesTheErrorUpUnchanged) {
  int steps = 0;
  EXPECT_EQ(doubled_after_checks(21, steps), 42);
  EXPECT_EQ(steps, 2);

  steps = 0;
  const auto refused = doubled_after_checks(0, steps);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DaemonError::Kind::Message);
  EXPECT_EQ(refused.error().to_string(), "zero is not allowed");
  EXPECT_EQ(steps, 0);

  const auto missing = doubled_after_checks(-1, steps);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DaemonError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(steps, 1);
}

TEST(NamingPath, AddsThePathToIoErrorsOnce) {
  const auto named = naming_path(DaemonError::io(ENOSPC), "/var/lib/velk-ondrel/runtime/health-history.json");
  EXPECT_EQ(named.to_string(),
            "I/O error: No space left on device (os error 28) (path: /var/lib/velk-ondrel/runtime/health-history.json)");
  EXPECT_EQ(naming_path(named, "/var/lib/velk-ondrel/runtime/health-history.json").to_string(), named.to_string());
  EXPECT_EQ(naming_path(DaemonError::message("cloud said no"), "/x").to_string(), "cloud said no");
  EXPECT_EQ(naming_path(DaemonError::json("bad"), "/x").to_string(), "JSON error: bad");
}

}  // namespace
}  // namespace velk::daemon::foundation
