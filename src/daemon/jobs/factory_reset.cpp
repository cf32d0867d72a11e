#include "daemon/jobs/factory_reset.h"

#include <fmt/format.h>

#include "common/file_reader.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/command_runner.h"
#include "daemon/foundation/unit_holds.h"
#include "daemon/jobs/runtime_cleanup.h"

namespace velk::daemon::jobs {
namespace {

constexpr const char* kBleUnit = "velk-ondrel-ble.service";


}  // namespace

foundation::Status perform_cloud_factory_reset(const std::string& systemctl, const std::filesystem::path& bootstrap_state,
                                               const std::filesystem::path& bootstrap_complete_marker,
                                               const std::filesystem::path& setup_root) {
  // Stopped, then started for the new onboarding: the tick's recovery leaves it to the reset.
  const foundation::UnitHold hold({kBleUnit}, "a factory reset");
  (void)foundation::run_systemctl_blocking(systemctl, {"stop", kBleUnit});
  (void)foundation::run_systemctl_blocking(systemctl, {"reset-failed", kBleUnit});
  for (const auto& path : {bootstrap_state, bootstrap_complete_marker, setup_root / "staged-config.json",
                           setup_root / "staged-secrets.json", setup_root / "install-progress.json"}) {
    VELK_TRY(remove_file_if_exists(path));
  }
  VELK_TRY(foundation::run_systemctl_blocking(systemctl, {"start", kBleUnit}));

  auto& clock = foundation::current_clock();
  const auto deadline = clock.steady_now() + kFactoryResetDeadline;
  while (true) {
    if (clock.steady_now() > deadline) {
      return foundation::fail_message(
          fmt::format("{} was not recreated before the factory-reset timeout elapsed", bootstrap_state.string()));
    }
    auto recreated = common::path_present(bootstrap_state);
    if (!recreated) return foundation::io_failure(std::move(recreated.error().text));
    if (*recreated) return {};
    clock.sleep_for(kFactoryResetProbeInterval);
  }
}

}  // namespace velk::daemon::jobs
