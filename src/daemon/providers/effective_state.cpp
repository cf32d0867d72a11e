#include "daemon/providers/effective_state.h"

#include <map>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/state_file_lock.h"
#include "daemon/foundation/text.h"
#include "daemon/providers/provider_catalog.h"
#include "daemon/providers/provider_kinds.h"
#include "daemon/providers/provider_state_file.h"

namespace velk::daemon::providers {

namespace {

using foundation::fail;

// Endpoint key -> kind of the runtime's entries or catalogs, later ones winning.
template <class T, class Label>
std::map<std::string, std::string> endpoint_kinds(const std::vector<T>& items, Label label_of) {
  std::map<std::string, std::string> kinds;
  for (const auto& item : items) {
    std::string key = endpoint_key(label_of(item));
    if (!key.empty()) kinds[std::move(key)] = item.kind;
  }
  return kinds;
}

// The saved items that no runtime item of another kind serves the same endpoint, indexed by
// kind (the last of a kind wins).
template <class T, class Label>
std::map<std::string, T> kept_by_kind(const std::vector<T>& saved, const std::map<std::string, std::string>& runtime,
                                      Label label_of) {
  std::map<std::string, T> kept;
  for (const auto& item : saved) {
    const std::string key = endpoint_key(label_of(item));
    if (!key.empty()) {
      auto it = runtime.find(key);
      if (it != runtime.end() && it->second != item.kind) continue;
    }
    kept[item.kind] = item;
  }
  return kept;
}

ProviderConfigEntry merged_entry(const ProviderConfigEntry& saved, const ProviderConfigEntry& runtime,
                                 bool runtime_lists_kind) {
  ProviderConfigEntry merged = saved;
  if (runtime.provider_id) merged.provider_id = runtime.provider_id;
  if (!runtime.default_model.empty()) merged.default_model = runtime.default_model;
  if (!runtime_lists_kind) return merged;  // the model section says nothing about endpoint or key
  for (const auto& [key, value] : runtime.settings) merged.settings[key] = value;
  for (const auto& [key, value] : runtime.secrets) merged.secrets[key] = value;
  return merged;
}

struct Combined {
  std::optional<ProviderConfigSyncState> state;
  bool runtime_contributed = false;
};

Combined combine(const std::optional<ProviderConfigSyncState>& saved,
                 const std::optional<RuntimeProviderDiscovery>& runtime) {
  if (saved && runtime) return {merge_provider_sync_states(*saved, *runtime), true};
  if (runtime) return {runtime->state, true};
  return {saved, false};
}

foundation::Result<std::optional<ProviderConfigSyncState>> parse_saved(const std::optional<std::string>& text) {
  if (!text) return std::optional<ProviderConfigSyncState>{};
  auto state = parse_provider_config_sync_state(*text);
  if (!state) return fail(state.error());
  return std::optional<ProviderConfigSyncState>(std::move(*state));
}

// The merge again on the file as it is now, under its lock: no refresh, and a save only where
// the load saves without one.
foundation::Result<std::optional<ProviderConfigSyncState>> redo_on_current_file(
    const std::filesystem::path& path, const std::optional<std::string>& current_text,
    const std::optional<RuntimeProviderDiscovery>& runtime) {
  auto saved = parse_saved(current_text);
  if (!saved) return fail(saved.error());
  Combined combined = combine(*saved, runtime);
  if (!combined.state) return std::optional<ProviderConfigSyncState>{};
  ProviderConfigSyncState& state = *combined.state;
  if (state.providers.empty()) {
    if (state.catalogs.empty()) return std::optional<ProviderConfigSyncState>{};
    state.catalogs.clear();
    if (auto saved_ok = save_provider_config_sync_state(path, state); !saved_ok) return fail(saved_ok.error());
    return std::optional<ProviderConfigSyncState>{};
  }
  if (combined.runtime_contributed) {
    if (auto saved_ok = save_provider_config_sync_state(path, state); !saved_ok) return fail(saved_ok.error());
  }
  return std::optional<ProviderConfigSyncState>(std::move(state));
}

}  // namespace

std::string endpoint_key(std::string_view label) {
  std::string key = foundation::trimmed(label);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return foundation::ascii_lower(key);
}

ProviderConfigSyncState merge_provider_sync_states(const ProviderConfigSyncState& saved,
                                                   const RuntimeProviderDiscovery& runtime_discovery) {
  const ProviderConfigSyncState& runtime = runtime_discovery.state;
  ProviderConfigSyncState merged;

  const auto entry_label = [](const ProviderConfigEntry& e) { return provider_endpoint_label(e); };
  auto entries = kept_by_kind(saved.providers, endpoint_kinds(runtime.providers, entry_label), entry_label);
  // Kinds whose synced settings stand because the runtime knows them from its model section only.
  std::set<std::string> synced_settings_kept;
  for (const auto& entry : runtime.providers) {
    const bool listed = runtime_discovery.listed_kinds.contains(entry.kind);
    auto it = entries.find(entry.kind);
    if (it == entries.end()) {
      entries.emplace(entry.kind, entry);
      continue;
    }
    if (!listed) synced_settings_kept.insert(entry.kind);
    it->second = merged_entry(it->second, entry, listed);
  }
  for (auto& [kind, entry] : entries) merged.providers.push_back(std::move(entry));

  const auto catalog_label = [](const ProviderCatalogState& c) -> const std::string& { return c.endpoint_label; };
  auto catalogs = kept_by_kind(saved.catalogs, endpoint_kinds(runtime.catalogs, catalog_label), catalog_label);
  for (const auto& catalog : runtime.catalogs) {
    auto it = catalogs.find(catalog.kind);
    if (it == catalogs.end()) {
      catalogs.emplace(catalog.kind, catalog);
      continue;
    }
    ProviderCatalogState& kept = it->second;
    // A label derived from the model section alone would point the kept settings' catalog elsewhere.
    if (!catalog.endpoint_label.empty() && !synced_settings_kept.contains(catalog.kind)) {
      kept.endpoint_label = catalog.endpoint_label;
    }
    kept.api_key_state = catalog.api_key_state;
    // Models the runtime never fetched (only its default model) do not count as a catalog.
    if (!catalog.models.empty() && catalog.models_refreshed_at_unix) {
      kept.models = catalog.models;
      kept.models_refreshed_at_iso = catalog.models_refreshed_at_iso;
      kept.models_refreshed_at_unix = catalog.models_refreshed_at_unix;
    }
  }
  for (auto& [kind, catalog] : catalogs) merged.catalogs.push_back(std::move(catalog));

  merged.selected_provider = runtime.selected_provider ? runtime.selected_provider : saved.selected_provider;
  merged.selected_model = runtime.selected_model ? runtime.selected_model : saved.selected_model;
  merged.last_applied_at_unix = saved.last_applied_at_unix;
  merged.kept = saved.kept;
  return merged;
}

bool provider_catalog_refresh_due(const ProviderConfigSyncState& state) {
  std::set<std::string> entry_kinds;
  for (const auto& entry : state.providers) {
    if (auto key = normalize_gateway_provider_key(entry.kind)) entry_kinds.emplace(*key);
  }
  std::set<std::string> catalog_kinds;
  for (const auto& catalog : state.catalogs) catalog_kinds.insert(catalog.kind);
  if (entry_kinds != catalog_kinds) return true;

  const auto wall = foundation::current_clock().wall_now();
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  for (const auto& catalog : state.catalogs) {
    if (!catalog.models_refreshed_at_unix) return true;
    if (since_epoch < 0) continue;  // ages cannot be judged before the epoch
    const auto now = static_cast<std::uint64_t>(since_epoch);
    const std::uint64_t refreshed = *catalog.models_refreshed_at_unix;
    const std::uint64_t age = now > refreshed ? now - refreshed : 0;
    if (age >= kCatalogRefreshIntervalSeconds) return true;
  }
  return false;
}

// How often the merge is made again on a file that other tasks keep changing.
constexpr int kMergeRounds = 4;

foundation::Result<std::optional<ProviderConfigSyncState>> load_effective_provider_sync_state(
    const std::filesystem::path& setup_root, const std::filesystem::path& cli_path, std::chrono::nanoseconds timeout) {
  const auto path = provider_config_sync_state_path(setup_root);
  auto first_text = read_provider_state_text(path);
  if (!first_text) return fail(first_text.error());
  auto saved = parse_saved(*first_text);
  if (!saved) return fail(saved.error());
  auto runtime = load_runtime_provider_sync_state(setup_root, cli_path);
  if (!runtime) return fail(runtime.error());

  Combined combined = combine(*saved, *runtime);
  if (!combined.state) return std::optional<ProviderConfigSyncState>{};
  ProviderConfigSyncState& state = *combined.state;

  bool save = false;
  bool keep_result = true;
  if (state.providers.empty()) {
    if (state.catalogs.empty()) return std::optional<ProviderConfigSyncState>{};
    state.catalogs.clear();
    save = true;
    keep_result = false;
  } else if (provider_catalog_refresh_due(state)) {
    refresh_provider_catalogs(state, timeout);  // network: never under the lock
    save = true;
  } else {
    save = combined.runtime_contributed;
  }
  if (!save) return std::optional<ProviderConfigSyncState>(std::move(state));

  // Under the lock only the file is read again and written. A sync job rewrites the runtime's files
  // before it saves: when the file changed meanwhile, the runtime is asked again (a child, never
  // under the lock) and the merge redone on the file as it is then.
  std::optional<std::string> seen = *first_text;
  std::optional<std::optional<RuntimeProviderDiscovery>> runtime_now;  // once the file moved
  for (int round = 0; round < kMergeRounds; ++round) {
    std::optional<std::optional<std::string>> moved;
    using Loaded = foundation::Result<std::optional<ProviderConfigSyncState>>;
    auto done = foundation::with_state_file_lock(path, [&]() -> Loaded {
      auto current_text = read_provider_state_text(path);
      if (!current_text) return fail(current_text.error());
      if (*current_text != seen) {
        moved = std::move(*current_text);
        return std::optional<ProviderConfigSyncState>{};
      }
      if (runtime_now) return redo_on_current_file(path, *current_text, *runtime_now);
      if (auto saved_ok = save_provider_config_sync_state(path, state); !saved_ok) return fail(saved_ok.error());
      if (!keep_result) return std::optional<ProviderConfigSyncState>{};
      return std::optional<ProviderConfigSyncState>(std::move(state));
    });
    if (!done || !moved) return done;
    seen = std::move(*moved);
    auto current_runtime = load_runtime_provider_sync_state(setup_root, cli_path);
    if (!current_runtime) return fail(current_runtime.error());
    runtime_now = std::move(*current_runtime);
  }
  return foundation::fail_message("the provider state kept changing while it was merged; left for a later sync");
}

}  // namespace velk::daemon::providers
