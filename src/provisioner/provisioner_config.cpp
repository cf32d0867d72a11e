#include "provisioner/provisioner_config.h"

#include <cstdlib>

#include "common/platform_paths.h"
#include "common/utf8.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::provisioner {

std::optional<std::string> non_empty_env_var(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !common::is_valid_utf8(raw)) return std::nullopt;
  const std::string_view trimmed = daemon::foundation::trim_whitespace(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ProvisionerConfig ProvisionerConfig::from_env() {
  ProvisionerConfig config;
  std::string service = non_empty_env_var("VELK_ONDREL_GATEWAY_SERVICE_NAME").value_or("velk-ondrel-gateway.service");
  if (!service.ends_with(".service")) service += ".service";
  config.gateway_service_name = service;
  config.install_command = non_empty_env_var("VELK_ONDREL_INSTALL_COMMAND");
  config.install_healthcheck_command = non_empty_env_var("VELK_ONDREL_INSTALL_HEALTHCHECK_COMMAND");
  config.install_hook_path =
      non_empty_env_var("VELK_ONDREL_INSTALL_HOOK_PATH").value_or("/usr/local/bin/velk-ondrel-agent-install");
  config.cli_bin_path = non_empty_env_var("VELK_ONDREL_CLI_BIN_PATH").value_or(common::platform_paths::default_cli_executable_path().string());
  if (auto unit_path = non_empty_env_var("VELK_ONDREL_GATEWAY_SERVICE_UNIT_PATH")) {
    config.gateway_service_unit_path = *unit_path;
  } else {
    config.gateway_service_unit_path = common::platform_paths::default_managed_service_unit_dir() / service;
  }
  config.systemctl_bin = non_empty_env_var("VELK_ONDREL_SYSTEMCTL_BIN").value_or("systemctl");
  config.discord_api_base_url =
      non_empty_env_var("VELK_ONDREL_DISCORD_API_BASE_URL").value_or("https://discord.com/api/v10");
  return config;
}

}  // namespace velk::provisioner
