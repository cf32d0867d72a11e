#pragma once
// One cloud sync cycle: setup gate, managed MCP repair, registration or claim-token exchange,
// telemetry report, outbox replay, telemetry post, bridge-state save and tunnel re-publishing.
// It keeps nothing between calls; what carries over lies in the state files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/health/health_records.h"
#include "daemon/sync/sync_pass.h"
#include "daemon/telemetry/telemetry_builder.h"

namespace velk::daemon::sync {

// The provider sections of the telemetry report, derived from one effective provider state.
struct ProviderTelemetry {
  telemetry::DeviceProviderSyncTelemetry sync;
  std::vector<telemetry::DeviceProviderCatalogTelemetry> catalogs;  // one per catalog, in order
};

// The effective provider state (catalogs refreshed when due) in its telemetry form.
foundation::Result<std::optional<ProviderTelemetry>> load_effective_provider_telemetry(
    const std::filesystem::path& setup_root, const std::filesystem::path& cli_executable_path,
    std::chrono::nanoseconds request_timeout);

// The managed MCP prompt and skill repair, its outcome dropped.
foundation::Status repair_managed_mcp(const std::filesystem::path& setup_root);

// The operations of neighbouring subsystems that the cycle calls, the daemon's own by default;
// tests replace them. The tunnel re-publishing has no default: it belongs to the applications,
// which sync does not use, so the caller binds it.
struct SyncNeighbours {
  // A failure is logged and the cycle goes on.
  std::function<foundation::Status(const std::filesystem::path& setup_root)> repair_managed_mcp_prompt_and_skill =
      repair_managed_mcp;
  // The effective provider state in its telemetry form; none when there is no provider state.
  // A failure is logged and the report goes without provider sections.
  std::function<foundation::Result<std::optional<ProviderTelemetry>>(
      const std::filesystem::path& setup_root, const std::filesystem::path& cli_executable_path,
      std::chrono::nanoseconds request_timeout)>
      load_provider_telemetry = load_effective_provider_telemetry;
  // Blocking; reports its own failures.
  std::function<void(const foundation::CloudSyncConfig&)> bootstrap_published_application_tunnels;
  // After the outbox replay and before the re-publishing asks the cloud: the remote jobs whose
  // reports left the outbox are done, and their applications go back to the syncs. The jobs'
  // (bound by the caller, as sync does not use them); none in tests that have no jobs.
  std::function<void(const foundation::CloudSyncConfig&)> settle_job_reports;
  // Live readings of the telemetry report and the registration payload.
  telemetry::TelemetryReadings readings;
};

// An error when a step that does not tolerate failure failed; no outcome when the setup is not
// complete or the registration was refused as a conflict. Never logs the error it returns.
foundation::Result<std::optional<CloudSyncOutcome>> sync_cloud_bridge_blocking(const SyncPassInputs& inputs,
                                                                               const SyncNeighbours& neighbours);

}  // namespace velk::daemon::sync
