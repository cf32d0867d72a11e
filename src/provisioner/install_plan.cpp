#include "provisioner/install_plan.h"

#include "common/file_reader.h"
#include "provisioner/provisioner_paths.h"
#include "provisioner/text_file_reading.h"

namespace velk::provisioner {

using daemon::foundation::DaemonError;

daemon::foundation::Result<std::optional<InstallPlan>> load_install_plan(const std::filesystem::path& setup_root) {
  const auto path = ProvisionerPaths::from_setup_root(setup_root).install_plan_path;
  const auto text = VELK_TRY(read_utf8_text_file_if_present(path));
  if (!text) return std::optional<InstallPlan>{};
  auto plan = common::json::parse_record<InstallPlan>(*text);
  if (!plan) return std::unexpected(DaemonError::json(std::move(plan.error().text)));
  return std::optional<InstallPlan>(std::move(*plan));
}

}  // namespace velk::provisioner
