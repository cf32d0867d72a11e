#include "daemon/jobs/update_check.h"

#include <fmt/format.h>

#include "common/redact.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/updates/update_history.h"
#include "daemon/updates/update_manifest.h"
#include "daemon/updates/update_status.h"
#include "daemon/updates/update_status_builder.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudJobCompletion;

using foundation::Result;
using updates::UpdateStatus;

constexpr std::string_view kAction = "check-for-updates";

std::string available_summary(std::size_t count, const std::string& device_name) {
  if (count == 0) return fmt::format("No updates available for {}.", device_name);
  if (count == 1) return fmt::format("1 update is available for {}.", device_name);
  return fmt::format("{} updates are available for {}.", count, device_name);
}

// Saves the status, then records it in the history; a failed save records nothing.
Result<CloudJobCompletion> save_and_record(const std::filesystem::path& status_path, const UpdateStatus& status,
                                           std::string_view state, std::string summary, std::string completion_state) {
  if (auto saved = updates::save_update_status(status_path, status); !saved) return std::unexpected(saved.error());
  auto entry = updates::build_update_history_entry(kAction, state, status, summary, {}, {}, {}, false, status.note);
  if (auto appended = updates::append_update_history_entry(status_path, std::move(entry)); !appended) {
    return std::unexpected(appended.error());
  }
  return CloudJobCompletion{.state = std::move(completion_state), .summary = std::move(summary)};
}

}  // namespace

updates::InstalledComponentPaths installed_component_paths(const foundation::RuntimeDaemonConfig& config) {
  updates::InstalledComponentPaths paths;
  paths.daemon_binary = config.daemon_binary_path;
  paths.local_api_binary = config.local_api_binary_path;
  paths.ble_binary = config.ble_binary_path;
  paths.local_discovery_helper = config.local_discovery_helper_path;
  paths.setup_ui_root = config.setup_ui_root;
  paths.setup_ui_nginx_config = config.setup_ui_nginx_config_path;
  paths.managed_unit_dir = config.managed_service_unit_dir;
  return paths;
}

Result<CloudJobCompletion> run_update_check(const foundation::RuntimeDaemonConfig& config,
                                            const std::optional<std::string>& ondrel_version,
                                            const std::string& device_name) {
  const std::uint64_t now = foundation::now_unix_seconds();
  const std::string source =
      config.update_manifest_source ? std::string(foundation::trim_whitespace(*config.update_manifest_source)) : "";
  if (source.empty()) {
    return save_and_record(config.update_status_path, updates::unconfigured_update_status(now), "unconfigured",
                           fmt::format("No update manifest is configured for {}.", device_name), "succeeded");
  }

  auto loaded = updates::load_update_manifest(source, config.update_trust_public_key_path,
                                              std::chrono::duration_cast<std::chrono::milliseconds>(config.update_timeout));
  if (!loaded) {
    const std::string detail = common::redact_secret_like_text(foundation::truncate_text(loaded.error().message, 200));
    const UpdateStatus status = updates::manifest_error_update_status(
        now, source, detail, loaded.error().manifest_trust, "The last update refresh failed before any install step ran.");
    return save_and_record(config.update_status_path, status, "failed",
                           fmt::format("Check updates failed on {}: {}", device_name, detail), "failed");
  }

  const UpdateStatus status = updates::build_update_status(source, now, loaded->manifest.components, loaded->trust,
                                                           ondrel_version, installed_component_paths(config));
  std::size_t available = 0;
  for (const auto& row : status.components) available += row.available ? 1 : 0;
  return save_and_record(config.update_status_path, status, "succeeded", available_summary(available, device_name),
                         "succeeded");
}

}  // namespace velk::daemon::jobs
