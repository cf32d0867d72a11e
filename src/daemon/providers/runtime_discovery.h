#pragma once
// The providers that the agent runtime is configured with on its own: its "config.yaml" (model
// section and "providers" mapping) and the variable names its ".env" assigns, turned into a
// provider state with one entry and one catalog per kind. The CLI says where the files are.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "daemon/providers/provider_records.h"

namespace velk::daemon::providers {

struct RuntimeProviderDiscovery {
  // Entries and catalogs ordered by kind; no secrets (keys stay in the ".env"), no applied time.
  ProviderConfigSyncState state;
  // Kinds that an entry of the "providers" mapping gave; the others come from the model section alone.
  std::set<std::string> listed_kinds;
};

// None when the configuration names no model provider and no providers, or none of a known kind.
foundation::Result<std::optional<RuntimeProviderDiscovery>> load_runtime_provider_sync_state(
    const std::filesystem::path& setup_root, const std::filesystem::path& cli_path);

// Runs `{cli} config {word}` ("path" or "env-path") in the agent's working folder and returns the
// path it prints; Message on any failure.
foundation::Result<std::filesystem::path> resolve_runtime_provider_path(const std::filesystem::path& cli_path,
                                                                        std::string_view word);

// The names an environment file assigns; values are never looked at.
std::set<std::string> load_runtime_env_keys(std::string_view text);

StringMap build_runtime_provider_settings(std::string_view kind, bool is_model_provider,
                                          std::optional<std::string_view> model_provider,
                                          std::optional<std::string_view> base_url,
                                          std::optional<std::string_view> api_url,
                                          std::optional<std::string_view> default_model);

void upsert_runtime_provider_config(std::map<std::string, ProviderConfigEntry>& entries, const std::string& kind,
                                    std::optional<std::string_view> label, StringMap settings,
                                    std::optional<std::string_view> default_model);

void upsert_runtime_provider_catalog(std::map<std::string, ProviderCatalogState>& catalogs, const std::string& kind,
                                     const StringMap& settings, const std::set<std::string>& env_keys,
                                     std::vector<std::string> models, std::optional<std::string_view> default_model,
                                     std::uint64_t now_unix, const std::string& now_iso);

}  // namespace velk::daemon::providers
