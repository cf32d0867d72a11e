#include "daemon/updates/update_history.h"

#include <algorithm>
#include <exception>

#include "common/file_reader.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/atomic_write_json.h"
#include "daemon/foundation/state_file_reading.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/updates/update_paths.h"

namespace velk::daemon::updates {

using foundation::DaemonError;

namespace {

constexpr mode_t kUpdateFileMode = 0640;

}  // namespace

foundation::Result<UpdateHistory> load_update_history(const std::filesystem::path& path) {
  auto text = foundation::read_state_text_if_present(path);
  if (!text) return std::unexpected(DaemonError::io_text(std::move(text.error().text)));
  if (!*text) return UpdateHistory{};
  const bool later = foundation::kept_for_its_version(path, **text, {kUpdateHistoryVersion});
  auto history = parse_update_history(**text);
  if (!history && later) return UpdateHistory{};
  return history;
}

foundation::Result<UpdateHistory> parse_update_history(std::string_view text) {
  auto history = common::json::parse_record<UpdateHistory>(text);
  if (!history) return std::unexpected(DaemonError::json(std::move(history.error().text)));
  return std::move(*history);
}

common::json::Ordered update_status_json(const UpdateStatus& status) { return common::json::to_ordered(status); }
common::json::Ordered update_history_json(const UpdateHistory& history) { return common::json::to_ordered(history); }

foundation::Status save_update_status(const std::filesystem::path& path, const UpdateStatus& status) {
  // A later build's status is kept as it is, whether or not a load looked at it first.
  if (auto text = foundation::read_state_text_if_present(path); text && *text) {
    foundation::kept_for_its_version(path, **text, {kUpdateStatusVersion});
  }
  // The status is what telemetry reports: a refused write is held and made later.
  auto written = foundation::write_state_json(path, status);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

UpdateHistoryEntry build_update_history_entry(std::string_view action, std::string_view state, const UpdateStatus& status,
                                              std::string summary, std::vector<std::string> target_components,
                                              std::vector<std::string> applied_components,
                                              std::vector<std::string> unsupported_components, bool rollback_performed,
                                              std::optional<std::string> note) {
  UpdateHistoryEntry entry;
  entry.recorded_at_unix = foundation::now_unix_seconds();
  entry.action = std::string(action);
  entry.state = std::string(state);
  entry.summary = std::move(summary);
  entry.manifest_source = status.manifest_source;
  entry.manifest_trust = status.manifest_trust;
  entry.signing_key_id = status.signing_key_id;
  entry.trust_summary = status.trust_summary;
  entry.available_update_count =
      static_cast<std::uint64_t>(std::ranges::count_if(status.components, [](const auto& row) { return row.available; }));
  entry.target_components = std::move(target_components);
  entry.applied_components = std::move(applied_components);
  entry.unsupported_components = std::move(unsupported_components);
  entry.warnings = status.warnings;
  entry.rollback_performed = rollback_performed;
  entry.note = std::move(note);
  return entry;
}

foundation::Status append_update_history_entry(const std::filesystem::path& status_path, UpdateHistoryEntry entry) {
  const auto path = update_history_path(status_path);
  auto history = load_update_history(path);
  if (!history) return std::unexpected(std::move(history.error()));
  history->version = kUpdateHistoryVersion;
  history->entries.push_back(std::move(entry));
  if (history->entries.size() > kUpdateHistoryCap) {
    history->entries.erase(history->entries.begin(),
                           history->entries.end() - static_cast<std::ptrdiff_t>(kUpdateHistoryCap));
  }
  std::string text;
  try {
    text = common::json::to_pretty(*history);
  } catch (const std::exception& error) {
    return std::unexpected(DaemonError::json(error.what()));
  }
  // One writer (the remote-job thread), so the fixed temporary name is never shared.
  auto written = foundation::write_state_file(path, std::move(text), [path](std::string_view bytes) {
    return foundation::write_file_atomically(path, bytes, foundation::with_extension(path, "json.tmp"), kUpdateFileMode);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace velk::daemon::updates
