#include "daemon/updates/install_steps.h"

#include <gtest/gtest.h>

#include <set>

namespace velk::daemon::updates {
namespace {

using foundation::fail_message;
using foundation::Status;

// Which steps fail, and what the install then did and gave back.
struct Case {
  std::string name;
  std::set<std::string> failing;
  bool install_rolled_back = false;
  std::string ran;     // the steps that ran, in order
  std::string result;  // the version text or the error
  bool rolled_back = false;  // the error's rollback_performed()
};

TEST(InstallSteps, EachFailureEndsTheInstallWhereItsStepSays) {
  const std::vector<Case> cases = {
      {.name = "all pass", .ran = "verify back_up install prove clean_up", .result = "v2"},
      {.name = "unverified artifact is discarded before anything is backed up",
       .failing = {"verify"},
       .ran = "verify discard",
       .result = "verify failed"},
      {.name = "failed backup", .failing = {"back_up"}, .ran = "verify back_up", .result = "back_up failed"},
      {.name = "failed install stays", .failing = {"install"}, .ran = "verify back_up install", .result = "install failed"},
      {.name = "failed install rolled back without the recovery",
       .failing = {"install"},
       .install_rolled_back = true,
       .ran = "verify back_up install restore",
       .result = "install failed; restored previous old files from backup",
       .rolled_back = true},
      {.name = "failed proof rolled back and recovered",
       .failing = {"prove"},
       .ran = "verify back_up install prove restore recover",
       .result = "prove failed; restored previous old files from backup",
       .rolled_back = true},
      {.name = "failed recovery",
       .failing = {"prove", "recover"},
       .ran = "verify back_up install prove restore recover",
       .result = "prove failed; restored previous old files but failed to restart it during rollback: recover failed",
       .rolled_back = true},
      {.name = "a failed restore gives its own error, which says nothing of a rollback",
       .failing = {"prove", "restore"},
       .ran = "verify back_up install prove restore",
       .result = "restore failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ran;
    const auto step = [&](std::string name) {
      return [&, name]() -> Status {
        ran += (ran.empty() ? "" : " ") + name;
        if (c.failing.contains(name)) return fail_message(name + " failed");
        return {};
      };
    };
    const auto result = run_install_steps({
        .restored = "old files",
        .verify = step("verify"),
        .discard_unverified = [&] { ran += " discard"; },
        .back_up = step("back_up"),
        .install = step("install"),
        .install_rolled_back = c.install_rolled_back,
        .prove = [&]() -> foundation::Result<std::string> {
          VELK_TRY(step("prove")());
          return "v2";
        },
        .restore = step("restore"),
        .recover = InstallSteps::Recovery{"restart it", step("recover")},
        .clean_up = [&] { ran += " clean_up"; },
    });
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(result ? *result : result.error().to_string(), c.result);
    EXPECT_EQ(!result && result.error().rollback_performed(), c.rolled_back);
  }
}

}  // namespace
}  // namespace velk::daemon::updates
