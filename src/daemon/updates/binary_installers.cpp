#include <sys/stat.h>

#include <fmt/format.h>

#include "daemon/foundation/backup.h"
#include "daemon/foundation/service_restart.h"
#include "daemon/updates/artifact_staging.h"
#include "daemon/updates/binary_provenance.h"
#include "daemon/updates/component_installers.h"
#include "daemon/updates/install_steps.h"
#include "daemon/updates/service_update_handoff.h"
#include "provisioner/provisioner_paths.h"

namespace velk::daemon::updates {

using foundation::fail_message;
using foundation::Status;
namespace fs = std::filesystem;

namespace {

struct BinaryKind {
  std::string_view restored;  // what the rollback texts call the restored program
  std::optional<std::string> unit;  // restarted after the version check and again after a restore
  bool daemon_handoff = false;
};

foundation::Result<std::string> install_binary(const InstallerContext& context, const UpdateManifestComponent& component,
                                               std::string_view bytes, const fs::path& target, const BinaryKind& kind) {
  const fs::path staged = VELK_TRY(stage_update_artifact(target, bytes));
  fs::path backup;
  const auto restart = [&] { return foundation::restart_and_verify_service(context.systemctl_bin, *kind.unit); };
  InstallSteps steps{
      .restored = kind.restored,
      .verify = [&]() -> Status {
        VELK_TRY(verify_binary_artifact_provenance(staged, component.component, component.latest_version, context.version_time_limit));
        return {};
      },
      .discard_unverified = [&] {
        std::error_code ignored;
        fs::remove(staged, ignored);
      },
      .back_up = [&]() -> Status {
        backup = VELK_TRY(foundation::backup_existing_file(target, context.backup_dir, component.component));
        return {};
      },
      .install = [&]() -> Status {
        std::error_code ec;
        fs::rename(staged, target, ec);
        if (ec) return foundation::fail(foundation::naming_path(foundation::DaemonError::io(ec), target.string()));
        return {};
      },
      .prove = [&]() -> foundation::Result<std::string> {
        std::string version = VELK_TRY(verify_applied_binary_version(target, component.latest_version, context.version_time_limit));
        if (kind.daemon_handoff) {
          return schedule_service_update_handoff(context.systemd_run_bin, target, context.systemctl_bin, backup, std::move(version));
        }
        if (kind.unit) VELK_TRY(restart());
        return version;
      },
      // The target's folder may be writable by a less trusted account (the agent runtime's tree):
      // the old program comes back as a fresh file renamed into place, never written through a link.
      .restore = [&] { return restore_backup_by_rename(backup, target); },
  };
  if (kind.unit) steps.recover = InstallSteps::Recovery{"restart " + *kind.unit, restart};
  return run_install_steps(steps);
}

}  // namespace

foundation::Result<std::string> apply_runtime_daemon_update(const InstallerContext& context, const UpdateManifestComponent& component,
                                                            std::string_view bytes, const fs::path& daemon_binary) {
  return install_binary(context, component, bytes, daemon_binary, {"runtime daemon binary", std::nullopt, true});
}

foundation::Result<std::string> apply_managed_ondrel_update(const InstallerContext& context, const UpdateManifestComponent& component,
                                                            std::string_view bytes, const fs::path& ondrel_binary) {
  return install_binary(context, component, bytes, ondrel_binary, {"managed Ondrel runtime", "velk-ondrel-gateway.service", false});
}

foundation::Result<std::string> apply_managed_service_update(const InstallerContext& context, const UpdateManifestComponent& component,
                                                             std::string_view bytes, const fs::path& binary, const std::string& unit) {
  return install_binary(context, component, bytes, binary, {"binary", unit, false});
}

foundation::Result<std::string> apply_local_discovery_helper_update(const InstallerContext& context,
                                                                    const UpdateManifestComponent& component, std::string_view bytes,
                                                                    const fs::path& helper) {
  return install_binary(context, component, bytes, helper, {"local discovery helper", std::nullopt, false});
}

foundation::Result<fs::path> find_managed_ondrel_binary(const fs::path& setup_root) {
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(setup_root);
  for (const auto& candidate : {paths.runtime_local_bin_dir() / "ondrel", paths.runtime_install_dir() / "venv/bin/ondrel",
                                paths.runtime_install_dir() / "ondrel"}) {
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return fail_message("managed Ondrel runtime binary is unavailable; rerun provisioning before apply-updates");
}

}  // namespace velk::daemon::updates
