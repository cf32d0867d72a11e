#include "daemon/updates/install_steps.h"

#include <fmt/format.h>

namespace velk::daemon::updates {

using foundation::DaemonError;

namespace {

foundation::Result<std::string> rolled_back(const InstallSteps& steps, const DaemonError& failure, bool recover) {
  VELK_TRY(steps.restore());
  if (recover && steps.recover) {
    if (auto recovered = steps.recover->run(); !recovered) {
      return foundation::fail(DaemonError::rolled_back(fmt::format("{}; restored previous {} but failed to {} during rollback: {}",
                                                                   failure.to_string(), steps.restored, steps.recover->what,
                                                                   recovered.error().to_string())));
    }
  }
  return foundation::fail(DaemonError::rolled_back(fmt::format("{}; restored previous {} from backup", failure.to_string(), steps.restored)));
}

}  // namespace

foundation::Result<std::string> run_install_steps(const InstallSteps& steps) {
  if (auto verified = steps.verify(); !verified) {
    if (steps.discard_unverified) steps.discard_unverified();
    return std::unexpected(std::move(verified).error());
  }
  VELK_TRY(steps.back_up());
  if (auto installed = steps.install(); !installed) {
    if (!steps.install_rolled_back) return std::unexpected(std::move(installed).error());
    return rolled_back(steps, installed.error(), false);
  }
  auto version = steps.prove();
  if (!version) return rolled_back(steps, version.error(), true);
  if (steps.clean_up) steps.clean_up();
  return version;
}

}  // namespace velk::daemon::updates
