#include "provisioner/runtime_access.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/utf8_text.h"
#include "provisioner/provisioner.h"
#include "provisioner/provisioner_config.h"
#include "provisioner/runtime_binary.h"
#include "provisioner/runtime_repair_state.h"
#include "provisioner/runtime_tree.h"

namespace velk::provisioner {

namespace foundation = daemon::foundation;
using foundation::DaemonError;
using foundation::fail;
using foundation::fail_message;
namespace log = daemon::foundation::log;
namespace fs = std::filesystem;
using Where = RuntimeTreeEntry::Where;

namespace {

constexpr int kAccessAttempts = 12;
constexpr int kMatchesInARow = 3;
constexpr std::chrono::milliseconds kAccessPause{250};
constexpr mode_t kTargetMode = 0750;
constexpr mode_t kTargetModeWithoutGroup = 0755;
constexpr mode_t kEnvFileMode = 0640;

constexpr std::string_view kAccessUnstable =
    "Managed Ondrel runtime CLI access did not stabilize after gateway startup; the velk shell wrapper may not be "
    "able to read ONDREL_HOME/.env.";

void log_outside_tree(const fs::path& path) {
  log::warn("runtime path leads outside the runtime tree; its access is left unchanged", {{"path", foundation::path_text(path)}});
}

foundation::Status set_owner_group_and_mode(const RuntimeTreeEntry& entry, std::optional<gid_t> group, mode_t mode) {
  if (group && ::fchown(entry.fd.get(), static_cast<uid_t>(-1), *group) != 0) return fail(DaemonError::io(errno));
  if (::fchmod(entry.fd.get(), mode) != 0) return fail(DaemonError::io(errno));
  return {};
}

bool has_group_and_mode(const struct stat& info, gid_t group, mode_t mode) {
  return info.st_gid == group && (info.st_mode & 0777) == mode;
}

}  // namespace

foundation::Result<std::optional<gid_t>> lookup_group_id(const std::string& name) {
  long size_hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found != nullptr) return std::optional<gid_t>(found->gr_gid);
    // "Not found" comes back as 0 or as one of these, depending on the group source.
    if (error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM) {
      return std::optional<gid_t>();
    }
    return fail(DaemonError::io(error));
  }
}

foundation::Result<std::optional<gid_t>> resolve_cli_access_group_id() {
  if (auto configured = non_empty_env_var(kCliGroupVariable)) {
    const auto group = VELK_TRY(lookup_group_id(*configured));
    if (!group) {
      return fail_message("Configured Ondrel CLI group '" + *configured + "' from " + kCliGroupVariable +
                          " does not exist on this device.");
    }
    return group;
  }
  return lookup_group_id(kDefaultCliGroup);
}

std::vector<fs::path> Provisioner::runtime_cli_access_targets(const fs::path& program) const {
  const fs::path install_dir = paths.runtime_install_dir();
  return {paths.runtime_root,        paths.runtime_config_dir, paths.runtime_data_dir,
          paths.runtime_logs_dir,    paths.runtime_local_bin_dir(), install_dir,
          install_dir / "venv",      install_dir / "venv" / "bin", program};
}

foundation::Status Provisioner::refresh_runtime_cli_access(const fs::path& program) const {
  const std::optional<gid_t> group = VELK_TRY(resolve_cli_access_group_id());
  for (const auto& target : runtime_cli_access_targets(program)) {
    const auto entry = VELK_TRY(open_runtime_tree_entry(paths.runtime_root, target));
    if (entry.where == Where::Missing) continue;
    if (entry.where == Where::Vanished) return fail(DaemonError::io(ENOENT));
    if (entry.where == Where::Outside) {
      // The repair reports a program outside the tree once; anything else here is a link out.
      if (target != program) log_outside_tree(target);
      continue;
    }
    VELK_TRY(set_owner_group_and_mode(entry, group, group ? kTargetMode : kTargetModeWithoutGroup));
  }

  const fs::path env_path = paths.runtime_env_path();
  const auto env = VELK_TRY(open_runtime_tree_entry(paths.runtime_root, env_path));
  if (env.where == Where::Outside) log_outside_tree(env_path);
  if (env.where != Where::Inside || !S_ISREG(env.info.st_mode)) return {};
  const std::optional<gid_t> env_group = VELK_TRY(resolve_cli_access_group_id());
  if (!env_group) return {};
  return set_owner_group_and_mode(env, env_group, kEnvFileMode);
}

foundation::Result<bool> Provisioner::runtime_cli_access_matches(gid_t group, const fs::path& program) const {
  for (const auto& target : runtime_cli_access_targets(program)) {
    const auto entry = VELK_TRY(open_runtime_tree_entry(paths.runtime_root, target));
    if (entry.where == Where::Missing || entry.where == Where::Outside) continue;
    if (entry.where == Where::Vanished) return false;
    if (!has_group_and_mode(entry.info, group, kTargetMode)) return false;
  }
  const auto env = VELK_TRY(open_runtime_tree_entry(paths.runtime_root, paths.runtime_env_path()));
  if (env.where == Where::Vanished) return false;
  if (env.where != Where::Inside) return true;
  return has_group_and_mode(env.info, group, kEnvFileMode);
}

foundation::Status Provisioner::ensure_runtime_cli_access_stable(const fs::path& program) const {
  const std::optional<gid_t> group = VELK_TRY(resolve_cli_access_group_id());
  if (!group) return {};
  int in_a_row = 0;
  for (int attempt = 0; attempt < kAccessAttempts; ++attempt) {
    VELK_TRY(refresh_runtime_cli_access(program));
    if (VELK_TRY(runtime_cli_access_matches(*group, program))) {
      if (++in_a_row == kMatchesInARow) return {};
    } else {
      in_a_row = 0;
    }
    foundation::current_clock().sleep_for(kAccessPause);
  }
  if (VELK_TRY(runtime_cli_access_matches(*group, program))) return {};
  return fail_message(std::string(kAccessUnstable));
}

foundation::Status Provisioner::repair_runtime_access() const {
  const auto program = resolve_runtime_ondrel_binary();
  if (!program) {
    return fail_message(
        "managed Ondrel runtime binary is unavailable; rerun provisioning before repairing runtime access");
  }
  if (auto entry = open_runtime_tree_entry(paths.runtime_root, *program);
      entry && entry->where == Where::Outside) {
    log::info("runtime program lies outside the runtime tree; its access is left unchanged",
              {{"path", foundation::path_text(*program)}});
  }
  VELK_TRY(ensure_runtime_cli_access_stable(*program));
  VELK_TRY(write_managed_gateway_unit());
  VELK_TRY(run_systemctl_command({"daemon-reload"}, "systemctl daemon-reload for managed Ondrel gateway repair"));
  VELK_TRY(run_best_effort_systemctl_command({"reset-failed", config.gateway_service_name}));
  VELK_TRY(run_systemctl_command({"enable", config.gateway_service_name},
                                 "systemctl enable for managed Ondrel gateway repair"));
  VELK_TRY(run_systemctl_command({"restart", config.gateway_service_name},
                                 "systemctl restart for managed Ondrel gateway repair"));
  VELK_TRY(wait_for_managed_gateway_active());
  VELK_TRY(ensure_runtime_cli_access_stable(*program));
  return save_json(paths.runtime_repair_state_path, common::json::to_ordered(RuntimeRepairState::now()));
}

}  // namespace velk::provisioner
