#include "daemon/health/health_history.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/file_reader.h"
#include "common/json_record_impl.h"
#include "daemon/foundation/atomic_write_json.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_reading.h"
#include "daemon/health/health_snapshot.h"

namespace velk::daemon::health {

foundation::Result<RuntimeHealthHistory> parse_health_history(std::string_view text) {
  auto history = common::json::parse_record<RuntimeHealthHistory>(text);
  if (!history) return foundation::fail(foundation::DaemonError::json(std::move(history.error().text)));
  return std::move(*history);
}

foundation::Result<RuntimeHealthHistory> load_health_history(const std::filesystem::path& path) {
  // Only where there is none: a history that cannot be read now is not started afresh over the old.
  auto text = foundation::read_state_text_if_present(path);
  if (!text) return foundation::fail(foundation::DaemonError::io_text(std::move(text.error().text)));
  if (!*text) return RuntimeHealthHistory{};
  const bool later =
      foundation::kept_for_its_version(path, **text, {kHealthHistoryFirstVersion, kHealthHistoryVersion});
  auto history = parse_health_history(**text);
  if (!history && later) return RuntimeHealthHistory{};
  return history;
}

foundation::Status save_health_history(const std::filesystem::path& path, const RuntimeHealthHistory& history) {
  auto written = foundation::write_state_json(path, history);
  if (!written) return foundation::fail(std::move(written.error()));
  return {};
}

void append_snapshot(RuntimeHealthHistory& history, RuntimeHealthSnapshot snapshot, std::uint64_t max_entries) {
  const std::uint64_t cap = std::max<std::uint64_t>(1, max_entries);
  history.snapshots.push_back(std::move(snapshot));
  if (history.snapshots.size() > cap) {
    const auto excess = static_cast<std::ptrdiff_t>(history.snapshots.size() - cap);
    history.snapshots.erase(history.snapshots.begin(), history.snapshots.begin() + excess);
  }
}

foundation::Result<RuntimeHealthSnapshot> record_health_snapshot(const foundation::RuntimeDaemonConfig& config,
                                                                 const SystemReadings& system) {
  auto snapshot = collect_health_snapshot(config, system);
  if (!snapshot) return snapshot;
  // A history that cannot be read costs the tick only its entry: the snapshot is live all the same,
  // and the failure is said once until it changes or ends.
  auto recorded = [&]() -> foundation::Status {
    auto history = load_health_history(config.history_path);
    if (!history) return foundation::fail(std::move(history.error()));
    append_snapshot(*history, *snapshot, config.max_history_entries);
    return save_health_history(config.history_path, *history);
  }();
  const std::optional<std::string> fault =
      recorded ? std::nullopt : std::optional(recorded.error().to_string());
  if (foundation::fault_changed("health-history:" + config.history_path.string(), fault)) {
    if (fault) {
      foundation::log::warn("failed to record runtime health snapshot; the tick goes on with it",
                            {{"path", config.history_path.string()}, {"error", *fault}});
    } else {
      foundation::log::info("runtime health snapshots are recorded again", {{"path", config.history_path.string()}});
    }
  }
  return snapshot;
}

}  // namespace velk::daemon::health
