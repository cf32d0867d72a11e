#include "daemon/updates/update_paths.h"

namespace velk::daemon::updates {

std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
  if (path.empty() || path == path.root_path()) return std::nullopt;
  return path.parent_path();
}

std::filesystem::path update_files_folder(const std::filesystem::path& status_path) {
  return parent_folder(status_path).value_or("/var/lib/velk-ondrel/runtime");
}

std::filesystem::path update_history_path(const std::filesystem::path& status_path) {
  return update_files_folder(status_path) / "update-history.json";
}

std::filesystem::path setup_ui_nginx_config_metadata_path(const std::filesystem::path& site_path) {
  return parent_folder(site_path).value_or("") / "velk-ondrel-setup-ui-nginx-config.json";
}

}  // namespace velk::daemon::updates
