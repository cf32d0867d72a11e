#pragma once
// The effective provider state: the provider set last synced from the cloud (the state file)
// merged with what the agent runtime is configured with on its own, catalogs refreshed when due,
// written back. The cloud sync (telemetry) and the gateway-turn pass load it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "daemon/foundation/daemon_error.h"
#include "daemon/providers/provider_records.h"
#include "daemon/providers/runtime_discovery.h"

namespace velk::daemon::providers {

inline constexpr std::uint64_t kCatalogRefreshIntervalSeconds = 3600;

// "https://X/v1/ " -> "https://x/v1": trimmed, trailing "/" removed, ASCII lowered; empty when none.
std::string endpoint_key(std::string_view label);

// Saved and runtime state combined; the runtime's own settings win, but an entry that the runtime
// knows from its model section alone keeps the synced settings and secrets, and a runtime
// catalog that was never fetched does not replace a saved one's models.
ProviderConfigSyncState merge_provider_sync_states(const ProviderConfigSyncState& saved,
                                                   const RuntimeProviderDiscovery& runtime);

// Kinds of the entries and of the catalogs differ, or a catalog was never fetched or is an hour old.
bool provider_catalog_refresh_due(const ProviderConfigSyncState& state);

// None when there is no provider at all. Rewrites the state file when the runtime contributes or
// a refresh ran (compare-and-save under the file's lock: a save by another task in between makes
// the merge run again on the new file and the runtime's files as they are now, without a
// refresh). Catalog requests are made without the lock.
foundation::Result<std::optional<ProviderConfigSyncState>> load_effective_provider_sync_state(
    const std::filesystem::path& setup_root, const std::filesystem::path& cli_path, std::chrono::nanoseconds timeout);

}  // namespace velk::daemon::providers
