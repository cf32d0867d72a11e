#include "daemon/providers/provider_kinds.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::providers {
using foundation::trimmed;
using foundation::ascii_lower;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kGatewayNames{{
    {"open-ai", kOpenAi},
    {"openai", kOpenAi},
    {"open-ai-compatible", kOpenAiCompatible},
    {"openai-compatible", kOpenAiCompatible},
    {"custom", kOpenAiCompatible},
    {"custom openai-compatible", kOpenAiCompatible},
    {"custom openai compatible", kOpenAiCompatible},
    {"ollama", kOllama},
    {"ollama cloud", kOllama},
    {"google", kGoogle},
    {"azure-open-ai", kAzureOpenAi},
    {"azure openai", kAzureOpenAi},
    {"azure open ai", kAzureOpenAi},
}};

constexpr std::string_view kGoogleApisDomain = "googleapis.com";
constexpr std::string_view kOpenAiApiHost = "api.openai.com";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<std::string_view> normalize_gateway_provider_key(std::string_view text) {
  const std::string key = ascii_lower(foundation::trim_whitespace(text));
  for (const auto& [name, canonical] : kGatewayNames) {
    if (key == name) return canonical;
  }
  return std::nullopt;
}

foundation::Result<std::string> normalize_provider_kind(std::string_view kind) {
  if (auto key = normalize_gateway_provider_key(kind)) return std::string(*key);
  return foundation::fail_message(
      fmt::format("Unsupported provider kind '{}'.", foundation::trim_whitespace(kind)));
}

std::string runtime_provider_id_for_kind(std::string_view kind) {
  const std::string_view key = normalize_gateway_provider_key(kind).value_or(kOpenAi);
  if (key == kOpenAiCompatible) return "custom:velk-openai-compatible";
  if (key == kOllama) return "custom:velk-ollama";
  if (key == kGoogle) return "gemini";
  if (key == kAzureOpenAi) return "azure-foundry";
  return "custom:velk-openai";
}

std::optional<std::string_view> infer_provider_kind_from_endpoint(std::optional<std::string_view> endpoint) {
  if (!endpoint) return std::nullopt;
  const std::string text = ascii_lower(foundation::trim_whitespace(*endpoint));
  if (text.empty()) return std::nullopt;
  if (contains(text, "ollama") || contains(text, "11434")) return kOllama;
  if (contains(text, kGoogleApisDomain)) return kGoogle;
  if (contains(text, "azure") && contains(text, "openai")) return kAzureOpenAi;
  if (contains(text, kOpenAiApiHost)) return kOpenAi;
  return kOpenAiCompatible;
}

std::optional<std::string_view> normalize_runtime_provider_key(std::string_view id,
                                                               std::optional<std::string_view> endpoint) {
  const std::string_view trimmed_id = foundation::trim_whitespace(id);
  if (trimmed_id.empty()) return infer_provider_kind_from_endpoint(endpoint);
  const std::string lowered = ascii_lower(trimmed_id);
  if (lowered == "openai") return kOpenAi;
  if (lowered == "gemini") return kGoogle;
  if (lowered == "custom") return infer_provider_kind_from_endpoint(endpoint).value_or(kOpenAiCompatible);
  if (lowered == "ollama-cloud" || lowered == "ollama-launch") return kOllama;
  if (lowered == "azure-foundry") return kAzureOpenAi;
  constexpr std::string_view kCustomPrefix = "custom:";
  if (lowered.starts_with(kCustomPrefix)) {
    std::string_view rest = lowered;
    while (rest.starts_with(kCustomPrefix)) rest.remove_prefix(kCustomPrefix.size());
    if (contains(rest, "ollama")) return kOllama;
    if (contains(rest, "openai-compatible") || contains(rest, "open-ai-compatible")) return kOpenAiCompatible;
    if (contains(rest, "openai") || contains(rest, "open-ai")) return kOpenAi;
    return infer_provider_kind_from_endpoint(endpoint);
  }
  if (auto key = normalize_gateway_provider_key(trimmed_id)) return key;
  return infer_provider_kind_from_endpoint(endpoint);
}

StringMap normalize_string_map(const StringMap& map) {
  StringMap out;
  // Ascending untrimmed keys: of two keys equal once trimmed, the later one overwrites.
  for (const auto& [key, value] : map) {
    std::string k = trimmed(key);
    std::string v = trimmed(value);
    if (k.empty() || v.empty()) continue;
    out[std::move(k)] = std::move(v);
  }
  return out;
}

foundation::Result<std::vector<ProviderConfigEntry>> normalize_provider_config_entries(
    const std::vector<SyncedProviderConfigEntry>& entries) {
  std::vector<ProviderConfigEntry> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    auto kind = normalize_provider_kind(entry.kind);
    if (!kind) return foundation::fail(kind.error());
    ProviderConfigEntry normalized;
    normalized.provider_id = runtime_provider_id_for_kind(*kind);
    normalized.kind = std::move(*kind);
    normalized.settings = normalize_string_map(entry.settings);
    normalized.secrets = normalize_string_map(entry.secrets);
    normalized.default_model = trimmed(entry.default_model);
    out.push_back(std::move(normalized));
  }
  return out;
}

std::optional<std::string> setting(const StringMap& settings, std::string_view key) {
  auto it = settings.find(std::string(key));
  if (it == settings.end()) return std::nullopt;
  return foundation::non_blank_trimmed(it->second);
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace velk::daemon::providers
