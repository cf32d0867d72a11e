#include "daemon/updates/update_status.h"

#include "common/file_reader.h"
#include "daemon/foundation/state_file_reading.h"

namespace velk::daemon::updates {

using foundation::DaemonError;

foundation::Result<UpdateStatus> parse_update_status(std::string_view text) {
  auto status = common::json::parse_record<UpdateStatus>(text);
  if (!status) return std::unexpected(DaemonError::json(std::move(status.error().text)));
  return std::move(*status);
}

foundation::Result<std::optional<UpdateStatus>> load_update_status(const std::filesystem::path& path) {
  // Read on every sync: a file there that cannot be read is a fault said once, never "no status".
  auto text = foundation::read_state_text_standing_in(path);
  if (!text) return std::unexpected(DaemonError::io_text(std::move(text.error().text)));
  if (!*text) return std::optional<UpdateStatus>{};
  const bool later = foundation::kept_for_its_version(path, **text, {kUpdateStatusVersion});
  auto status = parse_update_status(**text);
  if (!status && later) return std::optional<UpdateStatus>{};
  if (!status) return std::unexpected(std::move(status.error()));
  return std::optional<UpdateStatus>(std::move(*status));
}

}  // namespace velk::daemon::updates
