#include "provisioner/provisioner_paths.h"

namespace velk::provisioner {
namespace fs = std::filesystem;

namespace {

// The parent as a component walk sees it: none for "/" and "", "" for a single relative
// component, and a trailing separator does not count as a component.
fs::path parent_or_self(const fs::path& path) {
  if (!path.has_relative_path()) return path;
  fs::path trimmed = path;
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  return trimmed.parent_path();
}

}  // namespace

ProvisionerPaths ProvisionerPaths::from_state_dir(fs::path state_dir) {
  ProvisionerPaths p;
  p.setup_root = parent_or_self(state_dir);
  p.runtime_root = p.setup_root / "runtime" / "ondrel";
  p.runtime_config_dir = p.runtime_root / "config";
  p.install_plan_path = state_dir / "install-plan.json";
  p.install_secrets_path = state_dir / "install-secrets.json";
  p.install_secrets_key_path = state_dir / "install-secrets.key";
  p.checkpoints_path = state_dir / "checkpoints.json";
  p.config_preview_path = state_dir / "ondrel-config-preview.json";
  p.runtime_repair_state_path = state_dir / "runtime-repair-state.json";
  p.runtime_data_dir = p.runtime_root / "data";
  p.runtime_logs_dir = p.runtime_root / "logs";
  p.runtime_secrets_dir = p.runtime_root / "secrets";
  p.generated_config_path = p.runtime_config_dir / "generated-config.json";
  p.install_context_path = p.runtime_config_dir / "install-context.json";
  p.install_receipt_path = p.runtime_config_dir / "install-receipt.json";
  p.install_verification_path = p.runtime_config_dir / "install-verification.json";
  p.provider_validation_path = p.runtime_config_dir / "provider-validation.json";
  p.gateway_validation_path = p.runtime_config_dir / "gateway-validation.json";
  p.state_dir = std::move(state_dir);
  return p;
}

ProvisionerPaths ProvisionerPaths::from_setup_root(const fs::path& setup_root) {
  return from_state_dir(setup_root / "phase3");
}

fs::path ProvisionerPaths::runtime_env_path() const { return runtime_data_dir / ".env"; }
fs::path ProvisionerPaths::runtime_install_dir() const { return runtime_root / "ondrel-agent"; }
fs::path ProvisionerPaths::runtime_local_bin_dir() const { return runtime_root / ".local" / "bin"; }
fs::path ProvisionerPaths::runtime_ondrel_home_dir() const { return runtime_data_dir; }
fs::path ProvisionerPaths::runtime_config_yaml_path() const { return runtime_data_dir / "config.yaml"; }

}  // namespace velk::provisioner
