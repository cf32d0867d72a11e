#pragma once
// The telemetry report's provider sections, derived from the effective provider state. Secret
// settings travel by name only.

#include "daemon/providers/provider_records.h"
#include "daemon/telemetry/telemetry_sections.h"

namespace velk::daemon::telemetry {

DeviceProviderSyncTelemetry device_provider_sync_from_state(const providers::ProviderConfigSyncState& state);

DeviceProviderCatalogTelemetry device_provider_catalog_from_state(const providers::ProviderCatalogState& catalog);

}  // namespace velk::daemon::telemetry
