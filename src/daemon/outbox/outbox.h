#pragma once
// The durable queue of cloud writes that failed: queueing with de-duplication, back-off and a
// cap, dropping queued telemetry after a live upload, and the summary for support bundles.
// Every change is reload -> change -> atomic write under the outbox file's lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/outbox/outbox_file.h"
#include "daemon/outbox/outbox_records.h"

namespace velk::daemon::outbox {

inline constexpr std::string_view kQueuedRetryError = "Queued after cloud write failure.";

// min(30 * 2^min(attempts - 1, 10), 1800) seconds; attempts count from 1.
std::uint64_t cloud_outbox_backoff_seconds(std::uint32_t attempts);

// Whether `newer` replaces `queued`: same kind and same identity (device and job or turn; for
// support bundles the request's job id, absent matching only absent).
bool cloud_outbox_entry_replaces(const CloudOutboxEntry& newer, const CloudOutboxEntry& queued);

// Queues a failed write: replaces entries of the same identity (the attempt count carries over),
// appends it with a retry record, drops the oldest entries beyond the cap (0 counts as 1),
// saves and logs a warning. Returns the number of entries now queued.
foundation::Result<std::size_t> queue_cloud_outbox_entry(const std::filesystem::path& path, CloudOutboxEntry entry,
                                                         std::uint64_t cap);

// Removes the device's queued telemetry after a live upload; the file is written only when
// something was removed. Returns the number of entries now queued.
foundation::Result<std::size_t> clear_queued_telemetry_outbox_entry(const std::filesystem::path& path,
                                                                    const std::string& device_id);

// Ten keys in ascending order describing the outbox for a support bundle; never fails.
common::json::Value cloud_outbox_support_summary(const std::filesystem::path& path);

}  // namespace velk::daemon::outbox
