#pragma once
// The state files' one registry, private to foundation: each file's entry (its held write, its
// keeping, its unreadable read and the text standing in), shared by the writes (state_writes.cpp)
// and the reads (state_reads.cpp) under the registry's lock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/file_reader.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/state_writes.h"

namespace velk::daemon::foundation::state_registry {

using Steady = std::chrono::steady_clock::time_point;

// The largest text kept to stand for a file that cannot be read.
inline constexpr std::size_t kLastTextKept = 256 * 1024;

// A fault's back-off: the next attempt's time and the wait before it.
struct BackOff {
  Steady retry_at{};
  std::chrono::seconds wait{0};
  // After a failed attempt: the first wait, or the last one doubled up to the cap.
  std::chrono::seconds next(bool standing) {
    wait = standing ? std::min(wait * 2, std::chrono::seconds(kStateWriteRetryCap)) : kStateWriteFirstRetry;
    retry_at = current_clock().steady_now() + wait;
    return wait;
  }
  bool due() const { return current_clock().steady_now() >= retry_at; }
};

struct Entry {
  // Held across a whole write (the disk included), so the writes of one path never cross.
  std::mutex writing;
  // The rest under the registry's lock.
  bool refused = false;
  DaemonError last_error = DaemonError::message("");
  std::uint64_t since_unix = 0;
  BackOff write_back_off;
  std::optional<std::string> held;
  std::function<Status(std::string_view)> write;
  std::optional<std::string> kept;  // why the file is never written
  std::string kept_disk;            // what the disk held when it was kept (disk_mark)
  std::string meanwhile;            // describe_state_file's
  // Reads: a file there that cannot be read, and what stands for it meanwhile.
  std::optional<common::FileReadError> unreadable;
  std::uint64_t unreadable_since_unix = 0;
  std::optional<std::optional<std::string>> last_text;  // last read or written; none inside: no file
  bool keeps_last_text = false;  // read by read_state_text_standing_in
};

struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, std::unique_ptr<Entry>> entries;
  std::map<std::string, std::string> faults;  // fault_changed's
};

Registry& registry();
std::filesystem::path key_of(const std::filesystem::path& path);
Entry& entry_of(const std::filesystem::path& path);
// Keeps `text` (none: no file) as the last read or written, unless it is too large to keep.
void keep_last_text(Entry& entry, std::optional<std::string_view> text);
// A kept file that the disk holds no more is kept no more (state_writes.cpp says how).
void look_again_at_kept(const std::filesystem::path& path, Entry& entry);
// A read's error, with what it says about the disk first where it says something.
std::string read_error_text(const common::FileReadError& error);

}  // namespace velk::daemon::foundation::state_registry
