#pragma once
// "cloud-outbox.json": its strict reader and writer, the entry keys and kind names, and loading
// and saving under the file's lock. A file that does not read as an outbox is moved aside to
// "cloud-outbox.json.corrupt" (replacing an older one) and a fresh outbox is used in its place.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/outbox/outbox_records.h"

namespace velk::daemon::outbox {

inline constexpr std::string_view kCloudOutboxFileName = "cloud-outbox.json";
// The one version this build writes and reads; a file of another is a later build's, kept as it is.
inline constexpr std::uint16_t kCloudOutboxVersion = 1;

// Kind names in the order of the entry's alternatives.
inline constexpr std::array<std::string_view, 5> kCloudOutboxEntryKinds{
    "telemetry", "job-status", "support-bundle", "gateway-turn-chunk", "gateway-turn-complete"};

std::string_view cloud_outbox_entry_kind(const CloudOutboxEntry& entry);

// The entry's identity, also the key of its retry record: "telemetry:{device}",
// "job-status:{device}:{job}", "support-bundle:{device}:{jobId or nothing}",
// "gateway-turn-chunk:{device}:{turn}", "gateway-turn-complete:{device}:{turn}".
std::string cloud_outbox_entry_key(const CloudOutboxEntry& entry);

std::uint64_t cloud_outbox_entry_queued_at(const CloudOutboxEntry& entry);

// The whole file text as an outbox, read strictly; the "version" read is kept as it is.
common::json::Expected<CloudOutbox> parse_cloud_outbox(std::string_view text);

// The file's JSON form: "version", "entries", "retry".
common::json::Ordered cloud_outbox_to_json(const CloudOutbox& outbox);

// The path an unreadable outbox is moved to: the file name with ".corrupt" appended.
std::filesystem::path cloud_outbox_corrupt_path(const std::filesystem::path& path);

// The outbox from its file, or an empty one when the path's metadata cannot be read. The
// version becomes 1 and retry records without an entry are dropped; the file is not rewritten.
// A file of a later version is read as far as this build can (none of it where it cannot) and
// kept as it is: what changes is held in memory. One that does not read, or a path that is not a
// regular file, is moved aside; where it cannot be moved, an empty outbox stands for it, held in
// memory, and the first write that can moves it aside. `Io` only when the file cannot be read.
foundation::Result<CloudOutbox> load_cloud_outbox(const std::filesystem::path& path);

// The whole outbox, written with atomic_write_json.
foundation::Status save_cloud_outbox(const std::filesystem::path& path, const CloudOutbox& outbox);

namespace detail {

struct LoadedCloudOutbox {
  CloudOutbox outbox;
  // Set when the file did not read as an outbox and was moved aside by this load: why, without
  // any of the file's text.
  std::optional<std::string> moved_aside_fault;
  // Set when it did not read and could not be moved aside (a read-only disk): why.
  std::optional<std::string> left_in_place_fault;
};

// Drops every retry record whose key is not the key of a queued entry.
void drop_retry_records_without_entry(CloudOutbox& outbox);

// Loading and saving for callers that already hold the outbox's lock.
foundation::Result<LoadedCloudOutbox> load_cloud_outbox_unlocked(const std::filesystem::path& path);
foundation::Status save_cloud_outbox_unlocked(const std::filesystem::path& path, const CloudOutbox& outbox);

// An error text with every quoted string and unknown variant name replaced by "<redacted>",
// so that no stored text reaches a log or a support bundle.
std::string without_file_text(std::string_view error_text);

}  // namespace detail

}  // namespace velk::daemon::outbox
