#include "provisioner/runtime_yaml.h"

#include <algorithm>

#include "common/file_reader.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"
#include "provisioner/file_replacement.h"
#include "provisioner/text_file_reading.h"
#include "provisioner/yaml_document.h"

namespace velk::provisioner {

namespace foundation = daemon::foundation;
using foundation::fail_message;
using foundation::trimmed;
using foundation::non_blank_trimmed;
using foundation::path_text;
namespace fs = std::filesystem;

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const YamlValue* find_untagged(const YamlValue& mapping, std::string_view key) {
  const YamlValue* value = mapping.find(key);
  return value ? &value->untagged() : nullptr;
}

// Title generation left unset (or "none") falls back to the runtime's automatic choice.
void default_title_generation(YamlValue& root) {
  YamlValue* auxiliary = root.find("auxiliary");
  if (auxiliary == nullptr) return;
  YamlValue& auxiliary_map = auxiliary->untagged();
  if (!auxiliary_map.is_mapping()) return;
  YamlValue* title = auxiliary_map.find("title_generation");
  if (title == nullptr) return;
  YamlValue& title_map = title->untagged();
  if (!title_map.is_mapping()) return;
  const auto provider = yaml_mapping_string_entry(title_map, "provider");
  if (provider && !equals_ignoring_ascii_case(*provider, "none")) return;
  insert_yaml_string(title_map, "provider", "auto");
  if (title_map.find("model") == nullptr) insert_yaml_string(title_map, "model", "");
}

std::vector<std::string> model_list(const YamlValue& provider) {
  std::vector<std::string> models;
  const YamlValue* list = find_untagged(provider, "models");
  if (list == nullptr || !list->is_sequence()) return models;
  for (const auto& item : list->items()) {
    auto text = yaml_value_as_trimmed_string(item);
    if (text && std::find(models.begin(), models.end(), *text) == models.end()) models.push_back(std::move(*text));
  }
  return models;
}

}  // namespace

std::optional<std::string> yaml_value_as_trimmed_string(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::String:
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float: {
      std::string text = trimmed(value.text());
      if (text.empty()) return std::nullopt;
      return text;
    }
    default: return std::nullopt;
  }
}

std::optional<std::string> yaml_mapping_string_entry(const YamlValue& mapping, std::string_view key) {
  const YamlValue* value = mapping.find(key);
  return value ? yaml_value_as_trimmed_string(*value) : std::nullopt;
}

void insert_yaml_string(YamlValue& mapping, std::string_view key, std::string_view value) {
  mapping.set(key, YamlValue::string(std::string(value)));
}

foundation::Result<YamlValue*> yaml_mapping_entry_mut(YamlValue& mapping, std::string_view key) {
  YamlValue* child = mapping.find(key);
  if (child == nullptr) {
    mapping.set(key, YamlValue::mapping());
    child = mapping.find(key);
  }
  if (!child->is_mapping()) {
    return fail_message("Ondrel runtime config field '" + std::string(key) + "' must be a YAML mapping.");
  }
  return child;
}

YamlValue runtime_custom_provider_to_yaml(const RuntimeCustomProviderConfig& provider) {
  YamlValue mapping = YamlValue::mapping();
  insert_yaml_string(mapping, "name", trimmed(provider.name));
  insert_yaml_string(mapping, "base_url", trimmed(provider.base_url));
  if (auto model = non_blank_trimmed(provider.default_model)) insert_yaml_string(mapping, "default_model", *model);
  if (auto key_env = non_blank_trimmed(provider.key_env)) insert_yaml_string(mapping, "key_env", *key_env);
  if (auto api_mode = non_blank_trimmed(provider.api_mode)) insert_yaml_string(mapping, "api_mode", *api_mode);
  return mapping;
}

foundation::Result<YamlValue> read_runtime_config_root(const fs::path& path) {
  auto present = common::read_utf8_file_if_present(path);
  if (!present) {
    return fail_message("Failed to read Ondrel runtime config '" + path_text(path) + "': " + present.error().reason);
  }
  if (!*present) return YamlValue::mapping();
  auto& text = *present;
  if (foundation::trim_whitespace(*text).empty()) return YamlValue::mapping();
  auto root = parse_yaml_document(*text);
  if (!root) {
    return fail_message("Failed to parse Ondrel runtime config '" + path_text(path) +
                        "': " + root.error().to_string());
  }
  if (!root->is_mapping()) {
    return fail_message("Ondrel runtime config '" + path_text(path) +
                        "' must contain a YAML mapping at the document root.");
  }
  return std::move(*root);
}

foundation::Status write_runtime_model_configuration(const fs::path& path, const RuntimeModelSelection& selection,
                                                     const std::vector<RuntimeCustomProviderConfig>& custom_providers) {
  YamlValue root = VELK_TRY(read_runtime_config_root(path));

  YamlValue& model = *VELK_TRY(yaml_mapping_entry_mut(root, "model"));
  const std::string provider = trimmed(selection.provider);
  insert_yaml_string(model, "provider", provider);
  if (auto default_model = non_blank_trimmed(selection.default_model)) {
    insert_yaml_string(model, "default", *default_model);
  } else {
    model.remove("default");
  }
  if (provider.starts_with("custom:")) {
    model.remove("base_url");
    model.remove("api_mode");
  }

  if (custom_providers.empty()) {
    root.remove("custom_providers");
  } else {
    std::vector<YamlValue> list;
    for (const auto& custom : custom_providers) list.push_back(runtime_custom_provider_to_yaml(custom));
    root.set("custom_providers", YamlValue::sequence(std::move(list)));
  }
  default_title_generation(root);

  auto text = emit_yaml_document(root);
  if (!text) {
    return fail_message("Failed to serialize Ondrel runtime config '" + path_text(path) +
                        "': " + text.error().to_string());
  }
  if (auto written = replace_file_keeping_attributes(path, *text); !written) {
    // The OS text or the refusal alone, without the "I/O error: " of its display form.
    return fail_message("Failed to write Ondrel runtime config '" + path_text(path) + "': " + written.error().detail());
  }
  return {};
}

foundation::Result<RuntimeProviderCatalogSnapshot> read_runtime_provider_catalog_snapshot(const fs::path& path) {
  const YamlValue root = VELK_TRY(read_runtime_config_root(path));

  RuntimeProviderCatalogSnapshot snapshot;
  if (const YamlValue* model = find_untagged(root, "model"); model && model->is_mapping()) {
    snapshot.provider = yaml_mapping_string_entry(*model, "provider");
    snapshot.default_model = yaml_mapping_string_entry(*model, "default");
    snapshot.base_url = yaml_mapping_string_entry(*model, "base_url");
  }
  const YamlValue* providers = find_untagged(root, "providers");
  if (providers == nullptr || !providers->is_mapping()) return snapshot;
  for (const auto& entry : providers->entries()) {
    auto id = yaml_value_as_trimmed_string(entry.key);
    if (!id) continue;
    const YamlValue& value = entry.value.untagged();
    if (!value.is_mapping()) continue;
    snapshot.providers.push_back(RuntimeProviderCatalogSnapshotEntry{
        std::move(*id), yaml_mapping_string_entry(value, "name"), yaml_mapping_string_entry(value, "api"),
        yaml_mapping_string_entry(value, "default_model"), model_list(value)});
  }
  return snapshot;
}

}  // namespace velk::provisioner
