#include "daemon/providers/materialize.h"

#include <cerrno>
#include <sys/stat.h>

#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/text.h"
#include "daemon/providers/provider_catalog.h"
#include "daemon/providers/provider_kinds.h"
#include "daemon/providers/runtime_env_file.h"
#include "provisioner/provisioner_paths.h"

namespace velk::daemon::providers {

namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::fail;
using foundation::trimmed;
using foundation::non_blank_trimmed;

namespace {

constexpr mode_t kEnvMode = 0640;

foundation::Status create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(DaemonError::io(ec));
  return {};
}

// The new ".env" keeps the old file's owner and group, so the runtime's access group keeps
// reading the keys. A link in its place gives nothing: the file that replaces it is owned as the
// folder it lies in.
foundation::Status replace_env_file(const fs::path& path, const RuntimeEnvFile& old_file, std::string_view text) {
  std::optional<foundation::FileOwner> owner;
  if (old_file.found == RuntimeEnvFile::Found::File) {
    owner = foundation::FileOwner{old_file.owner, old_file.group};
  } else if (old_file.found == RuntimeEnvFile::Found::Link) {
    struct stat folder {};
    if (::stat(path.parent_path().c_str(), &folder) != 0) return fail(DaemonError::io(errno));
    owner = foundation::FileOwner{folder.st_uid, folder.st_gid};
  }
  return foundation::write_file_atomically(path, text, foundation::with_extension(path, "tmp"), kEnvMode, owner);
}

}  // namespace

std::string escape_env_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> provider_env_variables(const ProviderConfigSyncState& state) {
  std::map<std::string, std::string> variables;
  for (const auto& entry : state.providers) {
    const auto kind = normalize_gateway_provider_key(entry.kind);
    if (!kind) continue;
    const auto key = provider_api_key(entry);
    if (*kind == kOpenAi) {
      if (key) variables["VELK_OPENAI_API_KEY"] = *key;
    } else if (*kind == kOpenAiCompatible) {
      if (key) variables["VELK_OPENAI_COMPATIBLE_API_KEY"] = *key;
    } else if (*kind == kOllama) {
      if (key && is_ollama_cloud(entry.settings)) variables["VELK_OLLAMA_API_KEY"] = *key;
    } else if (*kind == kGoogle) {
      if (key) {
        variables["GOOGLE_API_KEY"] = *key;
        variables["GEMINI_API_KEY"] = *key;
      }
    } else if (*kind == kAzureOpenAi) {
      if (key) variables["AZURE_FOUNDRY_API_KEY"] = *key;
      if (auto endpoint = setting(entry.settings, "endpoint")) variables["AZURE_FOUNDRY_BASE_URL"] = *endpoint;
    }
  }
  return variables;
}

std::string render_runtime_env(std::string_view old_text, const std::map<std::string, std::string>& variables) {
  std::string kept;
  bool in_block = false;
  std::size_t start = 0;
  while (start < old_text.size()) {
    std::size_t end = old_text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = old_text.size();
    std::string_view line = old_text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    const std::string marker = trimmed(line);
    if (marker == kEnvBlockEnd) {
      in_block = false;
    } else if (marker == kEnvBlockStart) {
      in_block = true;
    } else if (!in_block) {
      kept.append(line);
      kept += '\n';
    }
  }
  while (!kept.empty() && kept.back() == '\n') kept.pop_back();
  if (!kept.empty()) kept += '\n';
  if (!variables.empty()) {
    kept.append(kEnvBlockStart);
    kept += '\n';
    for (const auto& [name, value] : variables) {
      kept += name;
      kept += "=\"";
      kept += escape_env_value(value);
      kept += "\"\n";
    }
    kept.append(kEnvBlockEnd);
    kept += '\n';
  }
  return kept;
}

provisioner::RuntimeModelSelection provider_model_selection(const ProviderConfigSyncState& state) {
  const std::optional<std::string_view> selected =
      state.selected_provider ? normalize_gateway_provider_key(*state.selected_provider) : std::nullopt;
  const ProviderConfigEntry* matched = nullptr;
  if (selected) {
    for (const auto& entry : state.providers) {
      if (normalize_gateway_provider_key(entry.kind) == selected) {
        matched = &entry;
        break;
      }
    }
  }
  const ProviderConfigEntry* first = state.providers.empty() ? nullptr : &state.providers.front();
  const ProviderConfigEntry* chosen = matched ? matched : first;

  provisioner::RuntimeModelSelection selection;
  if (chosen) {
    selection.provider = runtime_provider_id_for_kind(chosen->kind);
  } else {
    selection.provider = runtime_provider_id_for_kind(selected.value_or(kOpenAi));
  }
  if (state.selected_model) {
    selection.default_model = *state.selected_model;
  } else if (auto model = matched ? non_blank_trimmed(matched->default_model) : std::nullopt) {
    selection.default_model = *model;
  } else if (auto model = first ? non_blank_trimmed(first->default_model) : std::nullopt) {
    selection.default_model = *model;
  }
  return selection;
}

std::vector<provisioner::RuntimeCustomProviderConfig> provider_custom_providers(const ProviderConfigSyncState& state) {
  std::vector<provisioner::RuntimeCustomProviderConfig> providers;
  for (const auto& entry : state.providers) {
    const auto kind = normalize_gateway_provider_key(entry.kind);
    if (!kind || (*kind != kOllama && *kind != kOpenAi && *kind != kOpenAiCompatible)) continue;
    provisioner::RuntimeCustomProviderConfig provider;
    const auto base_url = setting(entry.settings, "base_url");
    const bool has_key = provider_api_key(entry).has_value();
    if (*kind == kOllama) {
      const bool cloud = is_ollama_cloud(entry.settings);
      provider.name = "velk-ollama";
      provider.base_url = without_trailing_slashes(
          base_url.value_or(std::string(cloud ? kOllamaCloudBaseUrl : kLocalOllamaBaseUrl)));
      if (cloud) provider.key_env = "VELK_OLLAMA_API_KEY";
    } else if (*kind == kOpenAi) {
      provider.name = "velk-openai";
      provider.base_url = without_trailing_slashes(base_url.value_or(std::string(kOpenAiPublicBaseUrl)));
      provider.key_env = "VELK_OPENAI_API_KEY";
    } else {
      provider.name = "velk-openai-compatible";
      provider.base_url = without_trailing_slashes(base_url.value_or(""));
      if (has_key) provider.key_env = "VELK_OPENAI_COMPATIBLE_API_KEY";
    }
    provider.default_model = non_blank_trimmed(entry.default_model);
    provider.api_mode = "chat_completions";
    providers.push_back(std::move(provider));
  }
  return providers;
}

foundation::Status materialize_provider_configuration(const fs::path& setup_root, const ProviderConfigSyncState& state) {
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(setup_root);
  if (auto made = create_folders(paths.runtime_ondrel_home_dir()); !made) return made;

  const fs::path env_path = paths.runtime_env_path();
  if (auto made = create_folders(env_path.parent_path()); !made) return made;
  auto old_file = read_runtime_env_file(env_path);
  if (!old_file) return fail(old_file.error());
  if (auto written =
          replace_env_file(env_path, *old_file, render_runtime_env(old_file->text, provider_env_variables(state)));
      !written) {
    return written;
  }

  auto yaml = provisioner::write_runtime_model_configuration(
      paths.runtime_config_yaml_path(), provider_model_selection(state), provider_custom_providers(state));
  if (!yaml) {
    return foundation::fail_message("Failed to update runtime model configuration: " + yaml.error().to_string());
  }
  return {};
}

}  // namespace velk::daemon::providers
