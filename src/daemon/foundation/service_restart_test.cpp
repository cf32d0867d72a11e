#include "daemon/foundation/service_restart.h"

#include <gtest/gtest.h>

#include "testing/fake_bin.h"

namespace velk::daemon::foundation {
namespace {

TEST(RestartAndVerifyService, StopsAtTheFirstFailureAndChecksTheAnswer) {
  testing::FakeBin bin;
  const std::string systemctl = bin.program_path("systemctl").string();
  bin.systemctl().set_unit("x.service", "active");
  EXPECT_TRUE(restart_and_verify_service(systemctl, "x.service"));

  auto unknown = restart_and_verify_service(systemctl, "ghost.service");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Failed to reset failed state of unit ghost.service: Unit ghost.service not loaded.");
  EXPECT_EQ(bin.call_lines("systemctl").back(), "reset-failed ghost.service");

  // Inactive after the restart: "is-active" exits 3 and its runner error is the failure.
  bin.program("systemctl").on({"is-active", "y.service"}).stdout("inactive\n").exit(3);
  bin.systemctl().set_unit("y.service", "inactive");
  auto inactive = restart_and_verify_service(systemctl, "y.service");
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().to_string(), systemctl + " exited with status exit status: 3");

  bin.program("systemctl").on({"is-active", "z.service"}).stdout("activating\n").exit(0);
  bin.systemctl().set_unit("z.service", "inactive");
  auto activating = restart_and_verify_service(systemctl, "z.service");
  ASSERT_FALSE(activating);
  EXPECT_EQ(activating.error().to_string(), "z.service reported 'activating' instead of 'active' after restart");
}

}  // namespace
}  // namespace velk::daemon::foundation
