#pragma once
// The provisioner's settings, read from the environment each time they are built.

#include <filesystem>
#include <optional>
#include <string>

namespace velk::provisioner {

// The variable's value trimmed of Unicode white space; none when it is unset, not valid UTF-8
// or blank.
std::optional<std::string> non_empty_env_var(const char* name);

struct ProvisionerConfig {
  std::optional<std::string> install_command;
  std::optional<std::string> install_healthcheck_command;
  std::filesystem::path install_hook_path;
  std::filesystem::path cli_bin_path;
  std::string gateway_service_name;  // always ends in ".service"
  std::filesystem::path gateway_service_unit_path;
  std::string systemctl_bin;
  std::string discord_api_base_url;

  static ProvisionerConfig from_env();

  bool operator==(const ProvisionerConfig&) const = default;
};

}  // namespace velk::provisioner
