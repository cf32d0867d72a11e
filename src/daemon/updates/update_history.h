#pragma once
// The update manager's run history, "update-history.json" beside the status file: the last 32
// check and apply runs, oldest first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/updates/update_status.h"

namespace velk::daemon::updates {

inline constexpr std::size_t kUpdateHistoryCap = 32;

struct UpdateHistoryEntry {
  std::uint64_t recorded_at_unix = 0;
  std::string action;
  std::string state;
  std::string summary;
  std::optional<std::string> manifest_source;
  std::string manifest_trust;
  std::optional<std::string> signing_key_id;
  std::optional<std::string> trust_summary;
  std::uint64_t available_update_count = 0;
  std::vector<std::string> target_components;
  std::vector<std::string> applied_components;
  std::vector<std::string> unsupported_components;
  std::vector<std::string> warnings;
  bool rollback_performed = false;
  std::optional<std::string> note;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const UpdateHistoryEntry&) const = default;
};

// The one version this build reads and writes; a file of another is a later build's, kept as it is.
inline constexpr std::uint16_t kUpdateHistoryVersion = 1;

struct UpdateHistory {
  std::uint16_t version = kUpdateHistoryVersion;
  std::vector<UpdateHistoryEntry> entries;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const UpdateHistory&) const = default;
};

// The history file at `path` as it stands: an empty history when its metadata cannot be read
// (none yet), `Io` when it cannot be read as UTF-8 text, `Json` when it does not parse.
foundation::Result<UpdateHistory> load_update_history(const std::filesystem::path& path);

// The history from the text of its file; it keeps the "version" the file holds.
foundation::Result<UpdateHistory> parse_update_history(std::string_view text);

// The JSON forms of both files (same keys, order and nulls), for the support bundle.
common::json::Ordered update_status_json(const UpdateStatus& status);
common::json::Ordered update_history_json(const UpdateHistory& history);

// Replaces the status file (pretty JSON, mode 0640, written atomically).
foundation::Status save_update_status(const std::filesystem::path& path, const UpdateStatus& status);

// An entry for a run that ended with `status` saved; stamped with the current wall-clock time.
UpdateHistoryEntry build_update_history_entry(std::string_view action, std::string_view state, const UpdateStatus& status,
                                              std::string summary, std::vector<std::string> target_components,
                                              std::vector<std::string> applied_components,
                                              std::vector<std::string> unsupported_components, bool rollback_performed,
                                              std::optional<std::string> note);

// Adds the entry to the history beside `status_path` (update_history_path), keeping the newest
// 32 and writing "version" 1. A history that cannot be read or parsed fails the append and is
// left as it is. A history of a later version is kept as it is: the append is held in memory over
// what this build reads of it (nothing where it reads none).
foundation::Status append_update_history_entry(const std::filesystem::path& status_path, UpdateHistoryEntry entry);

}  // namespace velk::daemon::updates

template <>
struct velk::common::json::Record<velk::daemon::updates::UpdateHistoryEntry> {
  static constexpr std::string_view name = "UpdateHistoryEntry";
  static constexpr auto kept_keys = &velk::daemon::updates::UpdateHistoryEntry::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::daemon::updates::UpdateHistoryEntry;
    return std::tuple{required("recorded_at_unix", &T::recorded_at_unix),
                      required("action", &T::action),
                      required("state", &T::state),
                      required("summary", &T::summary),
                      nullable("manifest_source", &T::manifest_source),
                      required("manifest_trust", &T::manifest_trust),
                      nullable("signing_key_id", &T::signing_key_id),
                      nullable("trust_summary", &T::trust_summary),
                      required("available_update_count", &T::available_update_count),
                      defaulted("target_components", &T::target_components),
                      defaulted("applied_components", &T::applied_components),
                      defaulted("unsupported_components", &T::unsupported_components),
                      defaulted("warnings", &T::warnings),
                      required("rollback_performed", &T::rollback_performed),
                      nullable("note", &T::note)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::updates::UpdateHistory> {
  static constexpr std::string_view name = "UpdateHistory";
  static constexpr auto kept_keys = &velk::daemon::updates::UpdateHistory::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::daemon::updates::UpdateHistory;
    return std::tuple{required("version", &T::version), defaulted("entries", &T::entries)};
  }
};
