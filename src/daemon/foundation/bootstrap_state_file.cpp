#include "daemon/foundation/bootstrap_state_file.h"

#include "daemon/foundation/state_writes.h"

namespace velk::daemon::foundation {

std::expected<std::optional<common::BootstrapState>, common::DeviceError> load_bootstrap_state(
    const std::filesystem::path& path) {
  auto text = read_state_text_standing_in(path);
  if (!text) return std::unexpected(common::DeviceError::io_text(std::move(text.error().text)));
  if (!*text) return std::optional<common::BootstrapState>{};
  auto state = common::json::parse_record<common::BootstrapState>(**text);
  if (!state) return std::unexpected(common::DeviceError::json(std::move(state.error().text)));
  return std::optional<common::BootstrapState>(std::move(*state));
}

}  // namespace velk::daemon::foundation
