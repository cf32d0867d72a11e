#pragma once
// Every on-device path of the agent runtime, derived from the provisioner's state folder
// ("{setup root}/phase3"). Building the paths never touches the disk.

#include <filesystem>

namespace velk::provisioner {

struct ProvisionerPaths {
  std::filesystem::path setup_root;
  std::filesystem::path state_dir;
  std::filesystem::path install_plan_path;
  std::filesystem::path install_secrets_path;
  std::filesystem::path install_secrets_key_path;
  std::filesystem::path checkpoints_path;
  std::filesystem::path config_preview_path;
  std::filesystem::path runtime_repair_state_path;
  std::filesystem::path runtime_root;
  std::filesystem::path runtime_config_dir;
  std::filesystem::path runtime_data_dir;
  std::filesystem::path runtime_logs_dir;
  std::filesystem::path runtime_secrets_dir;
  std::filesystem::path generated_config_path;
  std::filesystem::path install_context_path;
  std::filesystem::path install_receipt_path;
  std::filesystem::path install_verification_path;
  std::filesystem::path provider_validation_path;
  std::filesystem::path gateway_validation_path;

  // The state folder's parent is the setup root; the runtime tree hangs off the setup root.
  static ProvisionerPaths from_state_dir(std::filesystem::path state_dir);
  // `setup_root` joined with "phase3".
  static ProvisionerPaths from_setup_root(const std::filesystem::path& setup_root);

  std::filesystem::path runtime_env_path() const;         // data dir + ".env"
  std::filesystem::path runtime_install_dir() const;      // runtime root + "ondrel-agent"
  std::filesystem::path runtime_local_bin_dir() const;    // runtime root + ".local/bin"
  std::filesystem::path runtime_ondrel_home_dir() const;  // the data dir
  std::filesystem::path runtime_config_yaml_path() const; // data dir + "config.yaml"

  bool operator==(const ProvisionerPaths&) const = default;
};

}  // namespace velk::provisioner
