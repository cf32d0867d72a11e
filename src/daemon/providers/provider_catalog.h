#pragma once
// Provider model catalogs: which endpoint a provider's catalog belongs to, whether its key is
// saved, the catalog request of each kind and the parsing of its answer, and the refresh that
// rebuilds a state's catalog list (a provider that cannot be reached keeps its last catalog).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "daemon/providers/catalog_http.h"
#include "daemon/providers/provider_records.h"

namespace velk::daemon::providers {

// The "api_key" secret trimmed; none when absent or blank.
std::optional<std::string> provider_api_key(const ProviderConfigEntry& entry);

// The base URL the entry's catalog belongs to (trimmed setting or the kind's public default).
std::string provider_endpoint_label(const ProviderConfigEntry& entry);

// The "provider" setting, trimmed, is "ollama-cloud" in any ASCII case.
bool is_ollama_cloud(const StringMap& settings);

// "saved", "missing" or "not-required".
std::string_view provider_api_key_state(const ProviderConfigEntry& entry);

// The sorted, distinct, trimmed "id" texts of the top-level "data" array.
foundation::Result<std::vector<std::string>> parse_data_array_field_values(std::string_view body);

// The sorted, distinct model names of the top-level "models" array, "models/" prefix removed.
foundation::Result<std::vector<std::string>> parse_google_models(std::string_view body);

struct CatalogRequest {
  std::string url;
  HttpHeaders headers;
};

// The catalog request of an entry by its kind; Message "Unsupported provider kind '{}'." for an
// entry without a canonical key.
foundation::Result<CatalogRequest> provider_catalog_request(const ProviderConfigEntry& entry);

// Requests and parses one entry's model list.
foundation::Result<std::vector<std::string>> fetch_provider_models(const ProviderConfigEntry& entry,
                                                                   std::chrono::nanoseconds timeout);

// One catalog per entry, in entry order. Never fails: a failed fetch is logged and the entry
// keeps the last catalog of its kind (or gets an empty one without refresh times). A refreshed
// catalog keeps the keys a later build wrote in the last one of its kind.
void refresh_provider_catalogs(ProviderConfigSyncState& state, std::chrono::nanoseconds timeout);

}  // namespace velk::daemon::providers
