#pragma once
// The provisioner: the runtime's paths and the provisioner settings, and the operations that act
// on the installed runtime (checkpoints, systemctl, the managed gateway unit, access repair).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "provisioner/checkpoints.h"
#include "provisioner/provisioner_config.h"
#include "provisioner/provisioner_paths.h"

namespace velk::provisioner {

class Provisioner {
 public:
  // The settings are read from the environment afresh.
  explicit Provisioner(ProvisionerPaths paths);
  Provisioner(ProvisionerPaths paths, ProvisionerConfig config);

  ProvisionerPaths paths;
  ProvisionerConfig config;
  // Read on every systemctl call and unit write; root acts directly, anyone else through sudo.
  std::function<uid_t()> effective_uid;

  // Checkpoints.
  daemon::foundation::Result<CheckpointFile> load_or_reset_checkpoints(const std::filesystem::path& path,
                                                                       std::uint64_t draft_fingerprint) const;
  daemon::foundation::Result<std::vector<ProvisionerCheckpointStatus>> checkpoint_statuses_for_draft_fingerprint(
      std::uint64_t draft_fingerprint) const;

  // systemctl: `systemctl_bin` as root, "sudo systemctl" otherwise.
  daemon::foundation::Status run_systemctl_command(std::vector<std::string> args, std::string_view label) const;
  // Any finished run counts as done; only a failure to start or wait is an error.
  daemon::foundation::Status run_best_effort_systemctl_command(std::vector<std::string> args) const;

  // The managed gateway unit.
  std::string render_managed_gateway_unit() const;
  // The environment file that carries the API server key to the gateway (mode 0600).
  std::filesystem::path gateway_api_key_file_path() const;
  std::string render_gateway_api_key_file(std::string_view key) const;
  daemon::foundation::Status write_managed_gateway_unit() const;
  // Up to ten "is-active" queries 500 ms apart, then the status output in the error.
  daemon::foundation::Status wait_for_managed_gateway_active() const;

  // Runtime access repair.
  daemon::foundation::Status repair_runtime_access() const;
  std::optional<std::filesystem::path> resolve_runtime_ondrel_binary() const;
  daemon::foundation::Status ensure_runtime_cli_access_stable(const std::filesystem::path& program) const;
  daemon::foundation::Status refresh_runtime_cli_access(const std::filesystem::path& program) const;
  daemon::foundation::Result<bool> runtime_cli_access_matches(gid_t group, const std::filesystem::path& program) const;
  std::vector<std::filesystem::path> runtime_cli_access_targets(const std::filesystem::path& program) const;
  // The home folders searched for the runtime program, sorted and without repeats.
  std::vector<std::filesystem::path> runtime_home_candidates() const;
  std::vector<std::filesystem::path> runtime_binary_candidates() const;

 private:
  bool running_as_root() const;
};

}  // namespace velk::provisioner
