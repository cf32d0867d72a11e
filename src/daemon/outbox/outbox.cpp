#include "daemon/outbox/outbox.h"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "common/file_reader.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_lock.h"
#include "daemon/foundation/unix_time.h"

namespace velk::daemon::outbox {

namespace json = common::json;
namespace log = foundation::log;
using foundation::Result;
using foundation::with_state_file_lock;

std::uint64_t cloud_outbox_backoff_seconds(std::uint32_t attempts) {
  const std::uint32_t doublings = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 10);
  return std::min<std::uint64_t>(std::uint64_t{30} << doublings, 1800);
}

bool cloud_outbox_entry_replaces(const CloudOutboxEntry& newer, const CloudOutboxEntry& queued) {
  if (newer.index() != queued.index()) return false;
  return std::visit(
      [&](const auto& n) {
        using E = std::remove_cvref_t<decltype(n)>;
        const E& q = std::get<E>(queued);
        if (n.device_id != q.device_id) return false;
        if constexpr (std::is_same_v<E, outbox_entry::JobStatus>) return n.job_id == q.job_id;
        if constexpr (std::is_same_v<E, outbox_entry::SupportBundle>) return n.request.job_id == q.request.job_id;
        if constexpr (std::is_same_v<E, outbox_entry::GatewayTurnChunk> ||
                      std::is_same_v<E, outbox_entry::GatewayTurnComplete>) {
          return n.turn_id == q.turn_id;
        }
        return true;
      },
      newer);
}

Result<std::size_t> queue_cloud_outbox_entry(const std::filesystem::path& path, CloudOutboxEntry entry,
                                             std::uint64_t cap) {
  struct Queued {
    std::size_t pending = 0;
    std::uint32_t attempts = 0;
    std::uint64_t backoff = 0;
  };
  const std::string key = cloud_outbox_entry_key(entry);
  const std::string kind(cloud_outbox_entry_kind(entry));

  auto queued = with_state_file_lock(path, [&]() -> Result<Queued> {
    auto loaded = detail::load_cloud_outbox_unlocked(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    CloudOutbox& outbox = loaded->outbox;

    Queued result;
    result.attempts = 1;
    if (const auto it = outbox.retry.find(key); it != outbox.retry.end()) {
      const std::uint32_t previous = it->second.attempts;
      result.attempts = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
    }
    std::erase_if(outbox.entries, [&](const CloudOutboxEntry& old) { return cloud_outbox_entry_replaces(entry, old); });
    detail::drop_retry_records_without_entry(outbox);
    outbox.entries.push_back(std::move(entry));

    const std::uint64_t now = foundation::now_unix_seconds();
    result.backoff = cloud_outbox_backoff_seconds(result.attempts);
    const std::uint64_t next = now > std::numeric_limits<std::uint64_t>::max() - result.backoff
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now + result.backoff;
    outbox.retry[key] = CloudOutboxRetryState{result.attempts, next, now, std::string(kQueuedRetryError)};

    const std::uint64_t limit = std::max<std::uint64_t>(cap, 1);
    while (outbox.entries.size() > limit) {
      outbox.retry.erase(cloud_outbox_entry_key(outbox.entries.front()));
      outbox.entries.erase(outbox.entries.begin());
    }

    if (auto saved = detail::save_cloud_outbox_unlocked(path, outbox); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    result.pending = outbox.entries.size();
    return result;
  });
  if (!queued) return std::unexpected(std::move(queued.error()));

  log::warn("Queued cloud outbox entry for retry", {{"outbox_entry_kind", kind},
                                                    {"pending_entries", std::to_string(queued->pending)},
                                                    {"attempts", std::to_string(queued->attempts)},
                                                    {"backoff_seconds", std::to_string(queued->backoff)}});
  return queued->pending;
}

Result<std::size_t> clear_queued_telemetry_outbox_entry(const std::filesystem::path& path,
                                                        const std::string& device_id) {
  return with_state_file_lock(path, [&]() -> Result<std::size_t> {
    auto loaded = detail::load_cloud_outbox_unlocked(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    CloudOutbox& outbox = loaded->outbox;
    const auto removed = std::erase_if(outbox.entries, [&](const CloudOutboxEntry& entry) {
      const auto* telemetry = std::get_if<outbox_entry::Telemetry>(&entry);
      return telemetry && telemetry->device_id == device_id;
    });
    if (removed == 0) return outbox.entries.size();
    detail::drop_retry_records_without_entry(outbox);
    if (auto saved = detail::save_cloud_outbox_unlocked(path, outbox); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    return outbox.entries.size();
  });
}

json::Value cloud_outbox_support_summary(const std::filesystem::path& path) {
  json::Value summary = json::Value::object();
  summary["path"] = path.string();
  summary["present"] = false;
  summary["pendingEntryCount"] = 0;
  summary["pendingKinds"] = json::Value::array();
  summary["oldestQueuedAtUnix"] = nullptr;
  summary["newestQueuedAtUnix"] = nullptr;
  summary["retryingEntryCount"] = 0;
  summary["oldestRetryNotBeforeUnix"] = nullptr;
  summary["newestRetryNotBeforeUnix"] = nullptr;
  summary["note"] = nullptr;

  const std::filesystem::path corrupt = cloud_outbox_corrupt_path(path);
  std::error_code ec;
  const bool moved_earlier = std::filesystem::exists(corrupt, ec);
  const std::string moved_earlier_note = "An unreadable earlier outbox was moved aside to " + corrupt.string() + ".";

  const auto present = common::path_present(path);
  if (!present) {
    summary["note"] = "Unable to read cloud replay outbox: " + present.error().reason;
    return summary;
  }
  if (!*present) {
    std::string note = "Cloud replay outbox has not been written yet.";
    if (moved_earlier) note += " " + moved_earlier_note;
    summary["note"] = note;
    return summary;
  }
  summary["present"] = true;

  auto loaded = with_state_file_lock(path, [&] { return detail::load_cloud_outbox_unlocked(path); });
  if (!loaded) {
    summary["note"] = "Unable to read cloud replay outbox: " + detail::without_file_text(loaded.error().to_string());
    return summary;
  }
  if (loaded->left_in_place_fault) {
    summary["note"] = "Unable to read cloud replay outbox: " + *loaded->left_in_place_fault +
                      "; it could not be moved aside, and new entries are held in memory.";
    return summary;
  }
  if (loaded->moved_aside_fault) {
    summary["note"] = "Unable to read cloud replay outbox: " + *loaded->moved_aside_fault + "; moved it aside to " +
                      corrupt.string() + " and started a fresh outbox.";
    return summary;
  }

  const CloudOutbox& outbox = loaded->outbox;
  summary["pendingEntryCount"] = outbox.entries.size();
  std::set<std::string> kinds;
  for (const auto& entry : outbox.entries) {
    kinds.insert(std::string(cloud_outbox_entry_kind(entry)));
    const std::uint64_t queued_at = cloud_outbox_entry_queued_at(entry);
    if (summary["oldestQueuedAtUnix"].is_null() || queued_at < summary["oldestQueuedAtUnix"].get<std::uint64_t>())
      summary["oldestQueuedAtUnix"] = queued_at;
    if (summary["newestQueuedAtUnix"].is_null() || queued_at > summary["newestQueuedAtUnix"].get<std::uint64_t>())
      summary["newestQueuedAtUnix"] = queued_at;
  }
  for (const auto& kind : kinds) summary["pendingKinds"].push_back(kind);

  const std::uint64_t now = foundation::now_unix_seconds();
  std::size_t retrying = 0;
  for (const auto& [key, record] : outbox.retry) {
    if (record.next_attempt_unix <= now) continue;
    ++retrying;
    auto& oldest = summary["oldestRetryNotBeforeUnix"];
    auto& newest = summary["newestRetryNotBeforeUnix"];
    if (oldest.is_null() || record.next_attempt_unix < oldest.get<std::uint64_t>()) oldest = record.next_attempt_unix;
    if (newest.is_null() || record.next_attempt_unix > newest.get<std::uint64_t>()) newest = record.next_attempt_unix;
  }
  summary["retryingEntryCount"] = retrying;

  if (outbox.entries.empty()) {
    summary["note"] = moved_earlier ? "Cloud replay outbox is empty. " + moved_earlier_note
                                    : std::string("Cloud replay outbox is empty.");
  } else if (moved_earlier) {
    summary["note"] = moved_earlier_note;
  }
  return summary;
}

}  // namespace velk::daemon::outbox
