#include "common/bootstrap_state.h"

#include "common/file_reader.h"

namespace velk::common {

std::expected<std::optional<BootstrapState>, DeviceError> load_state(const std::filesystem::path& path) {
  // No file (nor folder) means setup has not happened yet; a folder that cannot be searched says nothing.
  auto text = read_utf8_file_if_present(path);
  if (!text) return std::unexpected(DeviceError::io_text(std::move(text.error().text)));
  if (!*text) return std::optional<BootstrapState>{};

  auto state = json::parse_record<BootstrapState>(**text);
  if (!state) return std::unexpected(DeviceError::json(std::move(state.error().text)));
  return std::optional<BootstrapState>(std::move(*state));
}

}  // namespace velk::common
