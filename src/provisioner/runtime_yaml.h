#pragma once
// The agent runtime's "config.yaml": the model section and custom providers the daemon manages,
// and the providers the file declares. Every other key keeps its value and place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "provisioner/yaml_value.h"

namespace velk::provisioner {

struct RuntimeModelSelection {
  std::string provider;  // a built-in id or "custom:{name}"
  std::optional<std::string> default_model;
  bool operator==(const RuntimeModelSelection&) const = default;
};

struct RuntimeCustomProviderConfig {
  std::string name;
  std::string base_url;
  std::optional<std::string> default_model;
  std::optional<std::string> key_env;  // the variable that holds the API key
  std::optional<std::string> api_mode;
  bool operator==(const RuntimeCustomProviderConfig&) const = default;
};

struct RuntimeProviderCatalogSnapshotEntry {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> api;
  std::optional<std::string> default_model;
  std::vector<std::string> models;
  bool operator==(const RuntimeProviderCatalogSnapshotEntry&) const = default;
};

struct RuntimeProviderCatalogSnapshot {
  std::optional<std::string> provider;
  std::optional<std::string> default_model;
  std::optional<std::string> base_url;
  std::vector<RuntimeProviderCatalogSnapshotEntry> providers;
  bool operator==(const RuntimeProviderCatalogSnapshot&) const = default;
};

// The document's root mapping; a missing, unreachable or blank file is an empty mapping.
daemon::foundation::Result<YamlValue> read_runtime_config_root(const std::filesystem::path& path);

// Sets the model section and the custom providers (an empty list removes them) and writes the
// whole document back, keeping the file's owner, group and mode.
daemon::foundation::Status write_runtime_model_configuration(
    const std::filesystem::path& path, const RuntimeModelSelection& selection,
    const std::vector<RuntimeCustomProviderConfig>& custom_providers);

// The model section and the "providers" the file declares; lenient inside a well-formed document.
daemon::foundation::Result<RuntimeProviderCatalogSnapshot> read_runtime_provider_catalog_snapshot(
    const std::filesystem::path& path);

YamlValue runtime_custom_provider_to_yaml(const RuntimeCustomProviderConfig& provider);
void insert_yaml_string(YamlValue& mapping, std::string_view key, std::string_view value);
std::optional<std::string> yaml_mapping_string_entry(const YamlValue& mapping, std::string_view key);
// Strings and numbers as trimmed text; nothing for blank text and every other kind, tags included.
std::optional<std::string> yaml_value_as_trimmed_string(const YamlValue& value);
// The child mapping under `key`, appended empty when absent; an error when present but not a
// mapping (null and tagged values included).
daemon::foundation::Result<YamlValue*> yaml_mapping_entry_mut(YamlValue& mapping, std::string_view key);

}  // namespace velk::provisioner
