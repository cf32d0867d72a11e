#include <sys/stat.h>

#include <fmt/format.h>

#include "daemon/foundation/backup.h"
#include "daemon/foundation/service_restart.h"
#include "daemon/updates/artifact_staging.h"
#include "daemon/updates/binary_provenance.h"
#include "daemon/updates/component_installers.h"
#include "daemon/updates/service_update_handoff.h"
#include "provisioner/provisioner_paths.h"

namespace velk::daemon::updates {

using foundation::fail_message;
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
  if (auto proven = verify_binary_artifact_provenance(staged, component.component, component.latest_version,
                                                      context.version_time_limit);
      !proven) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return std::unexpected(std::move(proven).error());
  }
  const fs::path backup = VELK_TRY(foundation::backup_existing_file(target, context.backup_dir, component.component));
  std::error_code ec;
  fs::rename(staged, target, ec);
  if (ec) return foundation::fail(foundation::naming_path(foundation::DaemonError::io(ec), target.string()));

  auto installed = verify_applied_binary_version(target, component.latest_version, context.version_time_limit);
  if (installed) {
    if (kind.daemon_handoff) {
      installed = schedule_service_update_handoff(context.systemd_run_bin, target, context.systemctl_bin, backup, *installed);
    } else if (kind.unit) {
      if (auto restarted = foundation::restart_and_verify_service(context.systemctl_bin, *kind.unit); !restarted) {
        installed = std::unexpected(std::move(restarted).error());
      }
    }
  }
  if (installed) return installed;

  // The target's folder may be writable by a less trusted account (the agent runtime's tree):
  // the old program comes back as a fresh file renamed into place, never written through a link.
  const std::string first = installed.error().to_string();
  VELK_TRY(restore_backup_by_rename(backup, target));
  if (kind.unit) {
    if (auto again = foundation::restart_and_verify_service(context.systemctl_bin, *kind.unit); !again) {
      return fail_message(fmt::format("{}; restored previous {} but failed to restart {} during rollback: {}", first,
                                      kind.restored == "managed Ondrel runtime" ? "managed Ondrel runtime" : "binary", *kind.unit,
                                      again.error().to_string()));
    }
  }
  return fail_message(fmt::format("{}; restored previous {} from backup", first, kind.restored));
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
