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

// Callers branch on the errno or the rollback, never on the text.
TEST(DaemonErrorFlags, KeepTheErrnoAndTheRollbackBesideTheText) {
  EXPECT_EQ(DaemonError::io(ELOOP).error_number(), ELOOP);
  EXPECT_EQ(DaemonError::io(std::make_error_code(std::errc::not_a_directory)).error_number(), ENOTDIR);
  EXPECT_EQ(DaemonError::io_text("No such file or directory (os error 2)").error_number(), 0);
  EXPECT_EQ(DaemonError::message("restored previous files").error_number(), 0);
  EXPECT_FALSE(DaemonError::message("E; restored previous binary from backup").rollback_performed());

  const auto rolled_back = DaemonError::rolled_back("E; restored previous binary from backup");
  EXPECT_TRUE(rolled_back.rollback_performed());
  EXPECT_EQ(rolled_back.kind(), DaemonError::Kind::Message);
  EXPECT_EQ(rolled_back.to_string(), "E; restored previous binary from backup");
}

TEST(NamingPath, AddsThePathToIoErrorsOnce) {
  const auto named = naming_path(DaemonError::io(ENOSPC), "/var/lib/velk-ondrel/runtime/health-history.json");
  EXPECT_EQ(named.to_string(),
            "I/O error: No space left on device (os error 28) (path: /var/lib/velk-ondrel/runtime/health-history.json)");
  EXPECT_EQ(naming_path(named, "/var/lib/velk-ondrel/runtime/health-history.json").to_string(), named.to_string());
  EXPECT_EQ(named.error_number(), ENOSPC);
  EXPECT_EQ(naming_path(DaemonError::message("cloud said no"), "/x").to_string(), "cloud said no");
  EXPECT_EQ(naming_path(DaemonError::json("bad"), "/x").to_string(), "JSON error: bad");
}

}  // namespace
}  // namespace velk::daemon::foundation
