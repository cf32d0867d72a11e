#include "daemon/foundation/system_root.h"

#include <gtest/gtest.h>

namespace velk::daemon::foundation {
namespace {

TEST(SystemRoot, RealRootLeavesPathsAsTheyAre) {
  EXPECT_EQ(system_path("/etc/machine-id"), "/etc/machine-id");
  EXPECT_EQ(system_path("proc/meminfo"), "/proc/meminfo");
}

TEST(SystemRoot, ScopedRootMovesEveryPathAndIsRestored) {
  {
    ScopedSystemRoot outer("/tmp/a");
    EXPECT_EQ(system_path("/sys/class/net"), "/tmp/a/sys/class/net");
    {
      ScopedSystemRoot inner("/tmp/b");
      EXPECT_EQ(system_path("//home/velk"), "/tmp/b/home/velk");
    }
    EXPECT_EQ(current_system_root(), "/tmp/a");
  }
  EXPECT_EQ(current_system_root(), "/");
}

}  // namespace
}  // namespace velk::daemon::foundation
