#include "daemon/foundation/daemon_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velk::daemon::foundation {
namespace {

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
