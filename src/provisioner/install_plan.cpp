#include "provisioner/install_plan.h"

#include "common/file_reader.h"
#include "provisioner/provisioner_paths.h"
#include "daemon/foundation/state_writes.h"

namespace velk::provisioner {

using daemon::foundation::DaemonError;

daemon::foundation::Result<std::optional<InstallPlan>> load_install_plan(const std::filesystem::path& setup_root) {
  auto text = daemon::foundation::read_state_text_standing_in(install_plan_path(setup_root));
  if (!text) return std::unexpected(DaemonError::io_text(std::move(text.error().text)));
  if (!*text) return std::optional<InstallPlan>{};
  auto plan = common::json::parse_record<InstallPlan>(**text);
  if (!plan) return std::unexpected(DaemonError::json(std::move(plan.error().text)));
  return std::optional<InstallPlan>(std::move(*plan));
}

std::filesystem::path install_plan_path(const std::filesystem::path& setup_root) {
  return ProvisionerPaths::from_setup_root(setup_root).install_plan_path;
}

}  // namespace velk::provisioner
