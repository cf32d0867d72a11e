#pragma once
// The "sync-provider-config" remote job: the cloud replaces the device's whole provider
// configuration. The body normalises the payload, writes the runtime's files, fetches the
// catalogs and saves the state; the job around it restarts the gateway and words the summary.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/providers/provider_records.h"

namespace velk::daemon::providers {

inline constexpr std::string_view kSyncProviderConfigAction = "sync-provider-config";
inline constexpr const char* kGatewayServiceUnit = "velk-ondrel-gateway.service";

// `payload` is the claimed job's payload. Nothing is written before the payload has been read
// and normalised; of the previous state file only the keys a later build wrote at its top are
// taken over (read under its lock as it is saved).
foundation::Result<ProviderConfigSyncState> sync_provider_configuration(
    const std::filesystem::path& setup_root, const std::optional<common::json::Value>& payload,
    std::chrono::nanoseconds timeout);

// The job's success summary for the state that was applied.
std::string provider_sync_summary(std::string_view device_name, const ProviderConfigSyncState& state);

struct ProviderSyncJobContext {
  std::filesystem::path setup_root;
  std::string systemctl_bin;
  std::string device_name;
  std::chrono::nanoseconds request_timeout{std::chrono::seconds(8)};
};

// The whole job as the remote-job dispatcher runs it: sync, restart the gateway, then the
// summary. A failed restart fails the job with its error text (the configuration stays saved).
foundation::Result<std::string> run_sync_provider_config_job(const ProviderSyncJobContext& context,
                                                             const std::optional<common::json::Value>& payload);

}  // namespace velk::daemon::providers
