#pragma once
// Making the agent runtime use a synced provider configuration: the keys (and the Azure endpoint)
// go into a managed block of its ".env", the model selection and the managed custom providers
// into its "config.yaml". The runtime reads both when its gateway restarts.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "daemon/providers/provider_records.h"
#include "provisioner/runtime_yaml.h"

namespace velk::daemon::providers {

inline constexpr std::string_view kEnvBlockStart = "# velk-provider-sync:start";
inline constexpr std::string_view kEnvBlockEnd = "# velk-provider-sync:end";

// Variable name -> value for the managed block (a later entry wins a shared name).
std::map<std::string, std::string> provider_env_variables(const ProviderConfigSyncState& state);

// The ".env" text with every old managed block removed and the new one (when there are
// variables) appended; lines end with "\n".
std::string render_runtime_env(std::string_view old_text, const std::map<std::string, std::string>& variables);

// The value escaped for a double-quoted ".env" value.
std::string escape_env_value(std::string_view value);

provisioner::RuntimeModelSelection provider_model_selection(const ProviderConfigSyncState& state);
std::vector<provisioner::RuntimeCustomProviderConfig> provider_custom_providers(const ProviderConfigSyncState& state);

// Rewrites the ".env" (through "{.env}.tmp", mode 0640, with the old file's owner and group; a
// link in its place is not followed, counts as no file and is replaced by a file owned as its
// folder), then "config.yaml". On an error the ".env" may already be new and "config.yaml" not.
foundation::Status materialize_provider_configuration(const std::filesystem::path& setup_root,
                                                      const ProviderConfigSyncState& state);

}  // namespace velk::daemon::providers
