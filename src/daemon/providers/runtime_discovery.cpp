#include "daemon/providers/runtime_discovery.h"

#include <chrono>

#include <fmt/format.h>

#include "daemon/foundation/child_process.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/providers/ondrel_workdir.h"
#include "daemon/providers/provider_catalog.h"
#include "daemon/providers/provider_kinds.h"
#include "daemon/providers/runtime_env_file.h"
#include "provisioner/provisioner_paths.h"
#include "provisioner/runtime_yaml.h"

namespace velk::daemon::providers {

namespace {

using foundation::DaemonError;
using foundation::fail;
using foundation::fail_message;
using foundation::trimmed;
using foundation::ascii_lower;

// The CLI queries are bounded so that a hung CLI cannot stall the sync; a cut-off query counts
// as failed and the provisioner's default path is used.
constexpr std::chrono::seconds kCliQueryTimeLimit{30};

std::optional<std::string> non_empty_trimmed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string value = trimmed(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

std::string_view key_state_from_env(std::string_view kind, const StringMap& settings,
                                     const std::set<std::string>& env_keys) {
  auto assigned = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (env_keys.contains(name)) return true;
    }
    return false;
  };
  if (kind == kGoogle) return assigned({"GOOGLE_API_KEY", "GEMINI_API_KEY"}) ? "saved" : "missing";
  if (kind == kOllama) {
    if (assigned({"OLLAMA_API_KEY", "VELK_OLLAMA_API_KEY"})) return "saved";
    return is_ollama_cloud(settings) ? "missing" : "not-required";
  }
  if (kind == kOpenAi) return assigned({"OPENAI_API_KEY", "VELK_OPENAI_API_KEY"}) ? "saved" : "missing";
  if (kind == kAzureOpenAi) return assigned({"AZURE_OPENAI_API_KEY", "AZURE_FOUNDRY_API_KEY"}) ? "saved" : "missing";
  if (kind == kOpenAiCompatible) {
    return assigned({"OPENAI_API_KEY", "VELK_OPENAI_COMPATIBLE_API_KEY"}) ? "saved" : "missing";
  }
  return "missing";
}

foundation::Result<std::set<std::string>> read_env_keys(const std::filesystem::path& env_path) {
  auto file = read_runtime_env_file(env_path);
  if (!file) return fail(file.error());
  return load_runtime_env_keys(file->text);
}

}  // namespace

foundation::Result<std::filesystem::path> resolve_runtime_provider_path(const std::filesystem::path& cli_path,
                                                                        std::string_view word) {
  foundation::ChildRequest request;
  request.program = cli_path.string();
  request.args = {"config", std::string(word)};
  request.working_dir = resolve_ondrel_chat_workdir();
  request.time_limit = kCliQueryTimeLimit;
  auto output = foundation::run_child(request);
  if (!output) {
    return fail_message(fmt::format("Failed to query Ondrel runtime config {} path: {}", word, output.error().message()));
  }
  if (output->timed_out) {
    return fail_message(fmt::format("Ondrel config {} command failed: timed out after {} seconds", word,
                                    kCliQueryTimeLimit.count()));
  }
  if (!output->status.success()) {
    return fail_message(fmt::format("Ondrel config {} command failed: {}", word,
                                    trimmed(foundation::decode_utf8_lossy(output->stderr_bytes))));
  }
  std::string path = trimmed(foundation::decode_utf8_lossy(output->stdout_bytes));
  if (path.empty()) return fail_message(fmt::format("Ondrel config {} command returned an empty path", word));
  return std::filesystem::path(path);
}

std::set<std::string> load_runtime_env_keys(std::string_view text) {
  std::set<std::string> keys;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    line = foundation::trim_whitespace(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name = trimmed(line.substr(0, equals));
    if (!name.empty()) keys.insert(std::move(name));
  }
  return keys;
}

StringMap build_runtime_provider_settings(std::string_view kind, bool is_model_provider,
                                          std::optional<std::string_view> model_provider,
                                          std::optional<std::string_view> base_url,
                                          std::optional<std::string_view> api_url,
                                          std::optional<std::string_view> default_model) {
  const auto first = is_model_provider ? (base_url ? base_url : api_url) : (api_url ? api_url : base_url);
  const std::optional<std::string> url = non_empty_trimmed(first);
  StringMap settings;
  auto url_or = [&](std::string_view fallback) { return without_trailing_slashes(url ? *url : std::string(fallback)); };
  if (kind == kGoogle) {
    settings["base_url"] = url_or(kGooglePublicBaseUrl);
  } else if (kind == kOpenAi) {
    settings["base_url"] = url_or(kOpenAiPublicBaseUrl);
  } else if (kind == kOllama) {
    const std::string provider_text = model_provider ? trimmed(*model_provider) : std::string();
    const bool cloud_by_provider = ascii_lower(provider_text) == "ollama-cloud";
    const bool cloud_by_url = url && ascii_lower(*url) == kOllamaCloudBaseUrl;
    if (cloud_by_provider || cloud_by_url) {
      settings["provider"] = cloud_by_provider ? provider_text : std::string("ollama-cloud");
      settings["base_url"] = url_or(kOllamaCloudBaseUrl);
    } else {
      settings["base_url"] = url_or(kLocalOllamaBaseUrl);
    }
  } else if (kind == kAzureOpenAi) {
    if (url) settings["endpoint"] = without_trailing_slashes(*url);
    if (auto deployment = non_empty_trimmed(default_model)) settings["deployment"] = *deployment;
  } else if (kind == kOpenAiCompatible) {
    if (url) settings["base_url"] = without_trailing_slashes(*url);
  }
  return settings;
}

void upsert_runtime_provider_config(std::map<std::string, ProviderConfigEntry>& entries, const std::string& kind,
                                    std::optional<std::string_view> label, StringMap settings,
                                    std::optional<std::string_view> default_model) {
  auto [it, inserted] = entries.try_emplace(kind);
  ProviderConfigEntry& entry = it->second;
  if (inserted) entry.kind = kind;
  if (auto id = non_empty_trimmed(label)) entry.provider_id = *id;
  if (!settings.empty()) entry.settings = std::move(settings);
  if (auto model = non_empty_trimmed(default_model)) entry.default_model = *model;
}

void upsert_runtime_provider_catalog(std::map<std::string, ProviderCatalogState>& catalogs, const std::string& kind,
                                     const StringMap& settings, const std::set<std::string>& env_keys,
                                     std::vector<std::string> models, std::optional<std::string_view> default_model,
                                     std::uint64_t now_unix, const std::string& now_iso) {
  const bool listed = !models.empty();
  if (!listed) {
    if (auto model = non_empty_trimmed(default_model)) models = {*model};
  }
  const std::string label = provider_endpoint_label(ProviderConfigEntry{kind, std::nullopt, settings, {}, ""});
  const std::string key_state(key_state_from_env(kind, settings, env_keys));
  if (auto it = catalogs.find(kind); it != catalogs.end()) {
    ProviderCatalogState& catalog = it->second;
    if (!label.empty()) catalog.endpoint_label = label;
    catalog.api_key_state = key_state;
    if (listed) {
      catalog.models = std::move(models);
      catalog.models_refreshed_at_iso = now_iso;
      catalog.models_refreshed_at_unix = now_unix;
    } else if (catalog.models.empty() && !models.empty()) {
      catalog.models = std::move(models);
    }
    return;
  }
  ProviderCatalogState catalog{kind, label, key_state, std::nullopt, std::nullopt, std::move(models)};
  if (listed) {
    catalog.models_refreshed_at_iso = now_iso;
    catalog.models_refreshed_at_unix = now_unix;
  }
  catalogs.emplace(kind, std::move(catalog));
}

foundation::Result<std::optional<RuntimeProviderDiscovery>> load_runtime_provider_sync_state(
    const std::filesystem::path& setup_root, const std::filesystem::path& cli_path) {
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(setup_root);
  const auto config_path = resolve_runtime_provider_path(cli_path, "path").value_or(paths.runtime_config_yaml_path());
  const auto env_path = resolve_runtime_provider_path(cli_path, "env-path").value_or(paths.runtime_env_path());

  auto snapshot = provisioner::read_runtime_provider_catalog_snapshot(config_path);
  if (!snapshot) {
    return fail_message(fmt::format("Failed to read Ondrel runtime provider catalogs from '{}': {}",
                                    config_path.string(), snapshot.error().to_string()));
  }
  if (!snapshot->provider && snapshot->providers.empty()) return std::optional<RuntimeProviderDiscovery>{};

  auto env_keys = read_env_keys(env_path);
  if (!env_keys) return fail(env_keys.error());

  const std::uint64_t now = foundation::now_unix_seconds();
  const std::string now_iso = foundation::utc_iso_from_unix_seconds(now);

  std::optional<std::string> model_kind;
  if (snapshot->provider) {
    if (auto key = normalize_runtime_provider_key(*snapshot->provider, snapshot->base_url)) model_kind = std::string(*key);
  }
  const auto model_default = non_empty_trimmed(snapshot->default_model);
  const auto base_url = non_empty_trimmed(snapshot->base_url);
  auto as_view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };

  std::map<std::string, ProviderConfigEntry> entries;
  std::map<std::string, ProviderCatalogState> catalogs;
  RuntimeProviderDiscovery discovery;
  for (const auto& item : snapshot->providers) {
    std::optional<std::string_view> kind = normalize_runtime_provider_key(item.name.value_or(""), item.api);
    if (!kind) kind = normalize_runtime_provider_key(item.id, item.api);
    if (!kind && model_kind && snapshot->providers.size() == 1) kind = *model_kind;
    if (!kind) kind = infer_provider_kind_from_endpoint(item.api);
    if (!kind) continue;
    const std::string kind_text(*kind);

    const auto entry_default = non_empty_trimmed(item.default_model);
    auto label = non_empty_trimmed(item.id);
    if (!label) label = non_empty_trimmed(item.name);
    const bool is_model_provider = model_kind && *model_kind == kind_text;
    const auto chosen_default = entry_default ? entry_default : model_default;
    StringMap settings = build_runtime_provider_settings(kind_text, is_model_provider, snapshot->provider,
                                                         as_view(base_url), as_view(non_empty_trimmed(item.api)),
                                                         as_view(chosen_default));
    upsert_runtime_provider_config(entries, kind_text, as_view(label), settings, as_view(chosen_default));

    std::vector<std::string> models;
    std::set<std::string> seen;
    for (const auto& model : item.models) {
      std::string name = trimmed(model);
      if (name.empty() || !seen.insert(name).second) continue;
      models.push_back(std::move(name));
    }
    upsert_runtime_provider_catalog(catalogs, kind_text, settings, *env_keys, std::move(models),
                                    as_view(model_default), now, now_iso);
    discovery.listed_kinds.insert(kind_text);
  }

  if (model_kind) {
    const auto label = non_empty_trimmed(snapshot->provider);
    StringMap settings = build_runtime_provider_settings(*model_kind, true, snapshot->provider, as_view(base_url),
                                                         as_view(base_url), as_view(model_default));
    upsert_runtime_provider_config(entries, *model_kind, as_view(label), settings, as_view(model_default));
    upsert_runtime_provider_catalog(catalogs, *model_kind, settings, *env_keys, {}, as_view(model_default), now,
                                    now_iso);
  }

  if (entries.empty()) return std::optional<RuntimeProviderDiscovery>{};
  for (auto& [kind, entry] : entries) discovery.state.providers.push_back(std::move(entry));
  for (auto& [kind, catalog] : catalogs) discovery.state.catalogs.push_back(std::move(catalog));
  discovery.state.selected_provider = model_kind;
  discovery.state.selected_model = model_default;
  return std::optional<RuntimeProviderDiscovery>(std::move(discovery));
}

}  // namespace velk::daemon::providers
