#include "daemon/telemetry/provider_telemetry.h"

#include "daemon/foundation/unix_time.h"

namespace velk::daemon::telemetry {

DeviceProviderSyncTelemetry device_provider_sync_from_state(const providers::ProviderConfigSyncState& state) {
  DeviceProviderSyncTelemetry telemetry;
  for (const auto& entry : state.providers) {
    DeviceProviderSyncEntryTelemetry item;
    item.kind = entry.kind;
    item.settings = entry.settings;
    for (const auto& [name, value] : entry.secrets) item.secret_fields.push_back(name);  // map order is byte order
    item.default_model = entry.default_model;
    telemetry.providers.push_back(std::move(item));
  }
  telemetry.selected_provider = state.selected_provider;
  telemetry.selected_model = state.selected_model;
  if (state.last_applied_at_unix) {
    telemetry.last_applied_at_iso = foundation::utc_iso_from_unix_seconds(*state.last_applied_at_unix);
  }
  return telemetry;
}

DeviceProviderCatalogTelemetry device_provider_catalog_from_state(const providers::ProviderCatalogState& catalog) {
  return DeviceProviderCatalogTelemetry{catalog.kind, catalog.endpoint_label, catalog.api_key_state,
                                        catalog.models_refreshed_at_iso, catalog.models};
}

}  // namespace velk::daemon::telemetry
