#pragma once
// The one order every component installer follows once its artifact is staged: verify it, back up
// what it replaces, install, prove that the new files work, and put the backups back when they do
// not. Each installer gives the steps that are its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::updates {

struct InstallSteps {
  // What the rollback texts call the files put back: "{E}; restored previous {restored} from backup".
  std::string_view restored;
  // The staged artifact is the manifest's component at its version.
  std::function<foundation::Status()> verify;
  // After a failed verify (none: the staged artifact stays).
  std::function<void()> discard_unverified;
  std::function<foundation::Status()> back_up;
  std::function<foundation::Status()> install;
  // Whether a failed install is undone from the backups too; otherwise it stays as far as it got.
  bool install_rolled_back = false;
  // Shows that the new files work; gives the version text recorded for the component.
  std::function<foundation::Result<std::string>()> prove;
  std::function<foundation::Status()> restore;
  // After a failed proof and the restore: brings the services back on the old files. `what`
  // completes "{E}; restored previous {restored} but failed to {what} during rollback: {F}".
  struct Recovery {
    std::string what;
    std::function<foundation::Status()> run;
  };
  std::optional<Recovery> recover;
  // After success (none: nothing to remove).
  std::function<void()> clean_up;
};

// Runs the steps in order; the first failing one ends the install. A failed proof (or install,
// when rolled back) is undone by `restore`: the result is then the rollback text, an error whose
// rollback_performed() is true, or the restore's own error when the restore fails.
foundation::Result<std::string> run_install_steps(const InstallSteps& steps);

}  // namespace velk::daemon::updates
