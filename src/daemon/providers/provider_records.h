#pragma once
// The provider configuration as data: the cloud's sync payload, one configured provider, one
// provider's model catalog, and the effective configuration kept in "provider-config-state.json".
// Every record uses camelCase keys; maps of text are ordered by key bytes. Keys of the file that
// this build does not know (a later build's) are kept in `kept` and written back after its own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_record.h"

namespace velk::daemon::providers {

using StringMap = std::map<std::string, std::string>;

struct ProviderConfigEntry {
  std::string kind;  // a canonical provider key once normalised
  std::optional<std::string> provider_id;
  StringMap settings;  // "base_url", "endpoint", "api_version", "provider", ...
  StringMap secrets;   // "api_key", ...
  std::string default_model;
  // Only an entry read from the file keeps keys: the payload's are never stored (they may be secrets).
  common::json::Value kept;
  bool operator==(const ProviderConfigEntry&) const = default;
};

struct ProviderCatalogState {
  std::string kind;
  std::string endpoint_label;
  std::string api_key_state;  // "saved", "missing" or "not-required"
  std::optional<std::string> models_refreshed_at_iso;
  std::optional<std::uint64_t> models_refreshed_at_unix;
  std::vector<std::string> models;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const ProviderCatalogState&) const = default;
};

struct ProviderConfigSyncState {
  std::vector<ProviderConfigEntry> providers;
  std::optional<std::string> selected_provider;
  std::optional<std::string> selected_model;
  std::vector<ProviderCatalogState> catalogs;
  std::optional<std::uint64_t> last_applied_at_unix;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const ProviderConfigSyncState&) const = default;
};

// One provider as the cloud's payload names it: the entry's keys, and no others kept.
struct SyncedProviderConfigEntry : ProviderConfigEntry {};

// The payload of a "sync-provider-config" job; read only.
struct ProviderConfigSyncPayload {
  std::string selected_provider;
  std::string selected_model;
  std::vector<SyncedProviderConfigEntry> providers;
};

// The state as the file writes it: empty lists are left out. Reading goes through
// ProviderConfigSyncState itself, where a missing list is empty but a null one is an error.
struct StoredProviderConfigSyncState {
  std::optional<std::vector<ProviderConfigEntry>> providers;
  std::optional<std::string> selected_provider;
  std::optional<std::string> selected_model;
  std::optional<std::vector<ProviderCatalogState>> catalogs;
  std::optional<std::uint64_t> last_applied_at_unix;
  common::json::Value kept;

  static StoredProviderConfigSyncState from(const ProviderConfigSyncState& state);
};

}  // namespace velk::daemon::providers

namespace velk::daemon::providers::detail {
constexpr auto provider_config_entry_fields() {
  using namespace velk::common::json::field;
  using R = ProviderConfigEntry;
  return std::tuple{required("kind", &R::kind), optional("providerId", &R::provider_id),
                    required("settings", &R::settings), required("secrets", &R::secrets),
                    required("defaultModel", &R::default_model)};
}
}  // namespace velk::daemon::providers::detail

template <>
struct velk::common::json::Record<velk::daemon::providers::ProviderConfigEntry> {
  using R = velk::daemon::providers::ProviderConfigEntry;
  static constexpr std::string_view name = "ProviderConfigEntry";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() { return velk::daemon::providers::detail::provider_config_entry_fields(); }
};

// The same keys read from the payload, with unknown ones skipped.
template <>
struct velk::common::json::Record<velk::daemon::providers::SyncedProviderConfigEntry> {
  static constexpr std::string_view name = "ProviderConfigEntry";
  static constexpr auto fields() { return velk::daemon::providers::detail::provider_config_entry_fields(); }
};

template <>
struct velk::common::json::Record<velk::daemon::providers::ProviderCatalogState> {
  using R = velk::daemon::providers::ProviderCatalogState;
  static constexpr std::string_view name = "ProviderCatalogState";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("kind", &R::kind),
                      required("endpointLabel", &R::endpoint_label),
                      required("apiKeyState", &R::api_key_state),
                      optional("modelsRefreshedAtIso", &R::models_refreshed_at_iso),
                      optional("modelsRefreshedAtUnix", &R::models_refreshed_at_unix),
                      required("models", &R::models)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::providers::ProviderConfigSyncState> {
  using R = velk::daemon::providers::ProviderConfigSyncState;
  static constexpr std::string_view name = "ProviderConfigSyncState";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{defaulted("providers", &R::providers),
                      optional("selectedProvider", &R::selected_provider),
                      optional("selectedModel", &R::selected_model),
                      defaulted("catalogs", &R::catalogs),
                      optional("lastAppliedAtUnix", &R::last_applied_at_unix)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::providers::StoredProviderConfigSyncState> {
  using R = velk::daemon::providers::StoredProviderConfigSyncState;
  static constexpr std::string_view name = "ProviderConfigSyncState";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{optional("providers", &R::providers),
                      optional("selectedProvider", &R::selected_provider),
                      optional("selectedModel", &R::selected_model),
                      optional("catalogs", &R::catalogs),
                      optional("lastAppliedAtUnix", &R::last_applied_at_unix)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::providers::ProviderConfigSyncPayload> {
  using R = velk::daemon::providers::ProviderConfigSyncPayload;
  static constexpr std::string_view name = "ProviderConfigSyncPayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("selectedProvider", &R::selected_provider),
                      required("selectedModel", &R::selected_model),
                      required("providers", &R::providers)};
  }
};
