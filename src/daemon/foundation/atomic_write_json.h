#pragma once
// Writing a JSON state file atomically: pretty JSON into ".{pid}.{thread}.{counter}.json.tmp"
// beside the target, mode 0640, flushed, renamed over the target, folder flushed.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/state_writes.h"

namespace velk::daemon::foundation {

// Process-wide count of atomic JSON writes; each write takes its value (starting at 0) for its
// temporary file name, so concurrent writers never share one.
inline std::atomic<std::uint64_t> WRITE_COUNTER{0};

// Sets the mode to 0640.
Status set_private_permissions(const std::filesystem::path& path);

// ".{pid}.{thread_id}.{counter}.json.tmp", taking the next WRITE_COUNTER value.
std::string next_state_temp_file_name();

// The file steps of atomic_write_json for text that is already serialised.
Status atomic_write_json_text(const std::filesystem::path& path, std::string_view pretty_json);

// Any declared record (or generic JSON value). A value that cannot be serialised (a text that
// is not UTF-8, for one) gives `Json` before anything is written.
template <class T>
Status atomic_write_json(const std::filesystem::path& path, const T& value) {
  std::string text;
  try {
    text = common::json::to_pretty(value);
  } catch (const std::exception& error) {
    return fail(DaemonError::json(error.what()));
  }
  return atomic_write_json_text(path, text);
}

Status atomic_write_json(const std::filesystem::path& path, const common::json::Ordered& value);
Status atomic_write_json(const std::filesystem::path& path, const common::json::Value& value);

// atomic_write_json_text for a state file the daemon writes again and again: a write the disk
// refuses is held in memory and made later (write_state_file); only a JSON error fails.
Result<StateWrite> write_state_json_text(const std::filesystem::path& path, std::string pretty_json);

template <class T>
Result<StateWrite> write_state_json(const std::filesystem::path& path, const T& value) {
  std::string text;
  try {
    text = common::json::to_pretty(value);
  } catch (const std::exception& error) {
    return fail(DaemonError::json(error.what()));
  }
  return write_state_json_text(path, std::move(text));
}

}  // namespace velk::daemon::foundation
