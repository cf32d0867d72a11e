#include "daemon/providers/provider_catalog.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/json_record.h"
#include "common/redact.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/providers/provider_kinds.h"

namespace velk::daemon::providers {

namespace {

using foundation::DaemonError;
using foundation::fail;
using foundation::fail_message;
using foundation::trimmed;
using foundation::ascii_lower;

std::string_view canonical_or_open_ai(const ProviderConfigEntry& entry) {
  return normalize_gateway_provider_key(entry.kind).value_or(kOpenAi);
}

void sort_distinct(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

foundation::Result<common::json::Value> parse_body(std::string_view body) {
  auto parsed = common::json::parse_value(body);
  if (!parsed) return fail(DaemonError::json(parsed.error().text));
  return std::move(*parsed);
}

}  // namespace

std::optional<std::string> provider_api_key(const ProviderConfigEntry& entry) {
  return setting(entry.secrets, "api_key");
}

bool is_ollama_cloud(const StringMap& settings) {
  auto it = settings.find("provider");
  return it != settings.end() && ascii_lower(trimmed(it->second)) == "ollama-cloud";
}

std::string provider_endpoint_label(const ProviderConfigEntry& entry) {
  const std::string_view kind = canonical_or_open_ai(entry);
  if (kind == kAzureOpenAi) return setting(entry.settings, "endpoint").value_or("");
  if (auto base_url = setting(entry.settings, "base_url")) return *base_url;
  if (kind == kOpenAi) return std::string(kOpenAiPublicBaseUrl);
  if (kind == kGoogle) return std::string(kGooglePublicBaseUrl);
  if (kind == kOllama) {
    return std::string(is_ollama_cloud(entry.settings) ? kOllamaCloudBaseUrl : kLocalOllamaBaseUrl);
  }
  return "";
}

std::string_view provider_api_key_state(const ProviderConfigEntry& entry) {
  const std::string_view kind = canonical_or_open_ai(entry);
  const bool optional_key = kind == kOpenAiCompatible || (kind == kOllama && !is_ollama_cloud(entry.settings));
  if (provider_api_key(entry)) return "saved";
  return optional_key ? "not-required" : "missing";
}

foundation::Result<std::vector<std::string>> parse_data_array_field_values(std::string_view body) {
  auto json = parse_body(body);
  if (!json) return fail(json.error());
  if (!json->is_object() || !json->contains("data") || !(*json)["data"].is_array()) {
    return fail_message(fmt::format("Provider catalog response did not contain a JSON '{}' array", "data"));
  }
  std::vector<std::string> ids;
  for (const auto& element : (*json)["data"]) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    std::string text = trimmed(id->get_ref<const std::string&>());
    if (!text.empty()) ids.push_back(std::move(text));
  }
  sort_distinct(ids);
  return ids;
}

foundation::Result<std::vector<std::string>> parse_google_models(std::string_view body) {
  auto json = parse_body(body);
  if (!json) return fail(json.error());
  if (!json->is_object() || !json->contains("models") || !(*json)["models"].is_array()) {
    return fail_message("Google catalog response did not contain a JSON 'models' array");
  }
  std::vector<std::string> names;
  for (const auto& element : (*json)["models"]) {
    if (!element.is_object()) continue;
    const common::json::Value* chosen = nullptr;
    if (auto name = element.find("name"); name != element.end() && name->is_string()) {
      chosen = &*name;
    } else if (auto display = element.find("displayName"); display != element.end() && display->is_string()) {
      chosen = &*display;
    }
    if (chosen == nullptr) continue;
    std::string text = trimmed(chosen->get_ref<const std::string&>());
    if (text.empty()) continue;
    if (text.starts_with("models/")) text.erase(0, 7);
    names.push_back(std::move(text));
  }
  sort_distinct(names);
  return names;
}

foundation::Result<CatalogRequest> provider_catalog_request(const ProviderConfigEntry& entry) {
  const auto kind = normalize_gateway_provider_key(entry.kind);
  if (!kind) return fail_message(fmt::format("Unsupported provider kind '{}'.", entry.kind));
  const auto key = provider_api_key(entry);
  CatalogRequest request;
  if (*kind == kAzureOpenAi) {
    request.url = without_trailing_slashes(setting(entry.settings, "endpoint").value_or("")) +
                  "/openai/deployments?api-version=" + setting(entry.settings, "api_version").value_or("");
    if (key) request.headers.emplace_back("api-key", *key);
    return request;
  }
  request.url = without_trailing_slashes(provider_endpoint_label(entry)) + "/models";
  if (key) {
    if (*kind == kGoogle) {
      request.headers.emplace_back("x-goog-api-key", *key);
    } else {
      request.headers.emplace_back("Authorization", "Bearer " + *key);
    }
  }
  return request;
}

foundation::Result<std::vector<std::string>> fetch_provider_models(const ProviderConfigEntry& entry,
                                                                   std::chrono::nanoseconds timeout) {
  auto request = provider_catalog_request(entry);
  if (!request) return fail(request.error());
  auto body = http_get_body(request->url, request->headers, timeout);
  if (!body) return fail(body.error());
  if (normalize_gateway_provider_key(entry.kind) == kGoogle) return parse_google_models(*body);
  return parse_data_array_field_values(*body);
}

void refresh_provider_catalogs(ProviderConfigSyncState& state, std::chrono::nanoseconds timeout) {
  std::map<std::string, ProviderCatalogState> last_known;
  for (const auto& catalog : state.catalogs) last_known[catalog.kind] = catalog;

  std::vector<ProviderCatalogState> refreshed;
  refreshed.reserve(state.providers.size());
  for (const auto& entry : state.providers) {
    const auto canonical = normalize_gateway_provider_key(entry.kind);
    const std::string kind_text = canonical ? std::string(*canonical) : entry.kind;
    auto models = fetch_provider_models(entry, timeout);
    if (models) {
      const std::uint64_t now = foundation::now_unix_seconds();
      refreshed.push_back(ProviderCatalogState{kind_text, provider_endpoint_label(entry),
                                               std::string(provider_api_key_state(entry)),
                                               foundation::utc_iso_from_unix_seconds(now), now, std::move(*models)});
      // The same provider's catalog, newer: the keys a later build wrote in it stay.
      if (auto it = last_known.find(kind_text); it != last_known.end()) refreshed.back().kept = it->second.kept;
      continue;
    }
    foundation::log::warn(
        "Unable to refresh provider model catalog; preserving the last known catalog snapshot",
        {{"provider_kind", kind_text},
         {"detail", common::redact_secret_like_text(foundation::truncate_text(models.error().to_string(), 200))}});
    if (auto it = last_known.find(kind_text); it != last_known.end()) {
      refreshed.push_back(it->second);
    } else {
      refreshed.push_back(ProviderCatalogState{kind_text, provider_endpoint_label(entry),
                                               std::string(provider_api_key_state(entry)), std::nullopt,
                                               std::nullopt, {}});
    }
  }
  state.catalogs = std::move(refreshed);
}

}  // namespace velk::daemon::providers
