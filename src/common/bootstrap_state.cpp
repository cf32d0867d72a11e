#include "common/bootstrap_state.h"

#include "common/file_reader.h"

namespace velk::common {

std::expected<std::optional<BootstrapState>, DeviceError> load_state(const std::filesystem::path& path) {
  // Any metadata failure (missing file, unsearchable folder) means setup has not happened yet.
  if (!path_metadata_readable(path)) return std::optional<BootstrapState>{};

  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(DeviceError::io_text(std::move(text.error().text)));

  auto state = json::parse_record<BootstrapState>(*text);
  if (!state) return std::unexpected(DeviceError::json(std::move(state.error().text)));
  return std::optional<BootstrapState>(std::move(*state));
}

}  // namespace velk::common
