#pragma once
// The five canonical provider keys, the many names that map onto them (cloud kinds, agent
// runtime ids, endpoint URLs), the runtime id of each, and the cleaning of a synced entry list.
// Pure functions: no files, no state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "daemon/providers/provider_records.h"

namespace velk::daemon::providers {

inline constexpr std::string_view kOpenAi = "open-ai";
inline constexpr std::string_view kOpenAiCompatible = "open-ai-compatible";
inline constexpr std::string_view kOllama = "ollama";
inline constexpr std::string_view kGoogle = "google";
inline constexpr std::string_view kAzureOpenAi = "azure-open-ai";

// Public API base URLs used when an entry names none.
inline constexpr std::string_view kOpenAiPublicBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGooglePublicBaseUrl = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kOllamaCloudBaseUrl = "https://ollama.com/v1";
inline constexpr std::string_view kLocalOllamaBaseUrl = "http://127.0.0.1:11434/v1";

// A cloud or gateway-turn provider name, trimmed and lower-cased, looked up in the fixed table.
std::optional<std::string_view> normalize_gateway_provider_key(std::string_view text);

// The canonical key, or Message "Unsupported provider kind '{trimmed input}'.".
foundation::Result<std::string> normalize_provider_kind(std::string_view kind);

// The agent runtime's id of a kind; an unknown kind counts as "open-ai".
std::string runtime_provider_id_for_kind(std::string_view kind);

// Guesses the kind from an endpoint's text (not parsed as a URL); none only for a blank one.
std::optional<std::string_view> infer_provider_kind_from_endpoint(std::optional<std::string_view> endpoint);

// A provider id or name from the runtime's "config.yaml", with its endpoint as a hint.
std::optional<std::string_view> normalize_runtime_provider_key(std::string_view id,
                                                               std::optional<std::string_view> endpoint);

// Keys and values trimmed; pairs with an empty side dropped.
StringMap normalize_string_map(const StringMap& map);

// A setting's trimmed value; none when absent or blank.
std::optional<std::string> setting(const StringMap& settings, std::string_view key);

// The text without the slashes at its end (a base URL's).
std::string without_trailing_slashes(std::string text);

// The payload's entries with canonical kinds, runtime ids, trimmed maps and default models;
// the first unsupported kind fails the whole list.
foundation::Result<std::vector<ProviderConfigEntry>> normalize_provider_config_entries(
    const std::vector<SyncedProviderConfigEntry>& entries);

}  // namespace velk::daemon::providers
