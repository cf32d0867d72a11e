#include "daemon/providers/whole_file.h"

#include "common/file_reader.h"

namespace velk::daemon::providers {

foundation::Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  if (!common::path_metadata_readable(path)) return std::optional<std::string>{};
  auto bytes = common::read_file_bytes(path);
  if (!bytes) return foundation::fail(foundation::DaemonError::io_text(std::move(bytes.error().text)));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace velk::daemon::providers
