#pragma once
// "health-history.json": the most recent snapshots, oldest first, capped and rewritten whole on
// every recording tick.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/health/health_records.h"
#include "daemon/health/system_readings.h"

namespace velk::daemon::health {

// The versions this build reads and writes (a new history is of the last); a file of another is a
// later build's, kept as it is.
inline constexpr std::uint16_t kHealthHistoryVersion = 2;
inline constexpr std::uint16_t kHealthHistoryFirstVersion = 1;

struct RuntimeHealthHistory {
  std::uint16_t version = kHealthHistoryVersion;
  std::vector<RuntimeHealthSnapshot> snapshots;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const RuntimeHealthHistory&) const = default;
};

// No file gives an empty history of version 2; unreadable is Io, unparsable is Json. A history of a
// later version is kept as it is (what is recorded is held in memory) and read as far as this build
// can: one it cannot read is an empty one.
foundation::Result<RuntimeHealthHistory> load_health_history(const std::filesystem::path& path);

// The history text as the support bundle also reads it.
foundation::Result<RuntimeHealthHistory> parse_health_history(std::string_view text);

// Atomic state-file write (temporary file, mode 0640, rename).
foundation::Status save_health_history(const std::filesystem::path& path, const RuntimeHealthHistory& history);

// Appends, then drops the oldest until at most max(1, max_entries) remain.
void append_snapshot(RuntimeHealthHistory& history, RuntimeHealthSnapshot snapshot, std::uint64_t max_entries);

// Collects a snapshot, appends a copy to the history file and returns it. On any failure the
// file is left as it was.
foundation::Result<RuntimeHealthSnapshot> record_health_snapshot(const foundation::RuntimeDaemonConfig& config,
                                                                 const SystemReadings& system = {});

}  // namespace velk::daemon::health

template <>
struct velk::common::json::Record<velk::daemon::health::RuntimeHealthHistory> {
  using R = velk::daemon::health::RuntimeHealthHistory;
  static constexpr std::string_view name = "RuntimeHealthHistory";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("version", &R::version), required("snapshots", &R::snapshots)};
  }
};
