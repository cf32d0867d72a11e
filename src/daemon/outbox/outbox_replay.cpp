#include "daemon/outbox/outbox_replay.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/redact.h"
#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_lock.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/outbox/outbox.h"
#include "daemon/reports/job_status_report.h"
#include "daemon/reports/turn_reports.h"
#include "daemon/telemetry/telemetry_post.h"

namespace velk::daemon::outbox {

namespace log = foundation::log;
using cloud::cloud_endpoint;
using cloud::CloudBridgeState;
using cloud::CloudEndpointId;
using cloud::device_authenticated_cloud_call;
using cloud::fill_path_template;
using cloud::post_json_signed;
using foundation::CloudSyncConfig;
using foundation::Result;
using foundation::Status;
using foundation::with_state_file_lock;

namespace {

template <class T>
Status dropping_value(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// One delivery attempt per kind, to the entry's own device id.
Status send(const CloudSyncConfig& cloud, CloudBridgeState& state, const outbox_entry::Telemetry& e) {
  auto accepted = device_authenticated_cloud_call(cloud, state, [&](const std::string& credential) {
    return post_telemetry(cloud, e.device_id, e.request, credential);
  });
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  state.last_telemetry_accepted_unix = foundation::parse_iso_to_unix(accepted->accepted_at_iso);
  return {};
}

Status send(const CloudSyncConfig& cloud, CloudBridgeState& state, const outbox_entry::JobStatus& e) {
  return reports::post_job_terminal_state(cloud, state, e.device_id, e.job_id, e.request.state,
                                          e.request.progress_percent, e.request.summary, e.request.ondrel_session_id);
}

Status send(const CloudSyncConfig& cloud, CloudBridgeState& state, const outbox_entry::SupportBundle& e) {
  const std::string path =
      fill_path_template(cloud_endpoint(CloudEndpointId::SupportBundleIngest).path_template, {e.device_id});
  return dropping_value(device_authenticated_cloud_call(cloud, state, [&](const std::string& credential) {
    return post_json_signed(cloud, path, e.request, credential);
  }));
}

Status send(const CloudSyncConfig& cloud, CloudBridgeState& state, const outbox_entry::GatewayTurnChunk& e) {
  return device_authenticated_cloud_call(cloud, state, [&](const std::string& credential) {
    return reports::post_gateway_turn_chunk(cloud, e.device_id, e.turn_id, e.request, credential);
  });
}

Status send(const CloudSyncConfig& cloud, CloudBridgeState& state, const outbox_entry::GatewayTurnComplete& e) {
  return device_authenticated_cloud_call(cloud, state, [&](const std::string& credential) {
    return reports::complete_gateway_turn(cloud, e.device_id, e.turn_id, e.request, credential);
  });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The index of the first entry whose retry time has come.
std::optional<std::size_t> first_due(const CloudOutbox& outbox, std::uint64_t now) {
  for (std::size_t i = 0; i < outbox.entries.size(); ++i) {
    const auto record = outbox.retry.find(cloud_outbox_entry_key(outbox.entries[i]));
    if (record == outbox.retry.end() || record->second.next_attempt_unix <= now) return i;
  }
  return std::nullopt;
}

// Under the lock, on a fresh reload: removes the delivered entry (the same entry, not merely the
// same key: a newer chunk of the turn may have been queued meanwhile) with its retry record.
Result<CloudOutbox> remove_delivered(const std::filesystem::path& path, const CloudOutboxEntry& entry,
                                     const std::string& key) {
  return with_state_file_lock(path, [&]() -> Result<CloudOutbox> {
    auto fresh = detail::load_cloud_outbox_unlocked(path);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    CloudOutbox current = std::move(fresh->outbox);
    const auto it = std::find(current.entries.begin(), current.entries.end(), entry);
    if (it == current.entries.end()) return current;  // replaced meanwhile; its successor keeps its record
    current.entries.erase(it);
    current.retry.erase(key);
    if (auto saved = detail::save_cloud_outbox_unlocked(path, current); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    return current;
  });
}

struct RecordedFailure {
  std::uint32_t attempts = 1;
  std::uint64_t backoff = 0;
};

// Under the lock, on a fresh reload: a new retry record for the entry, written only while that
// same entry is still queued.
Result<RecordedFailure> record_failure(const std::filesystem::path& path, const CloudOutbox& snapshot,
                                       const CloudOutboxEntry& entry, const std::string& key, std::uint64_t now,
                                       const std::string& stored_error) {
  return with_state_file_lock(path, [&]() -> Result<RecordedFailure> {
    auto fresh = detail::load_cloud_outbox_unlocked(path);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    CloudOutbox& current = fresh->outbox;
    const bool still_queued = std::find(current.entries.begin(), current.entries.end(), entry) != current.entries.end();
    const auto& records = still_queued ? current.retry : snapshot.retry;
    RecordedFailure failure;
    if (const auto it = records.find(key); it != records.end()) {
      const std::uint32_t previous = it->second.attempts;
      failure.attempts = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
    }
    failure.backoff = cloud_outbox_backoff_seconds(failure.attempts);
    if (!still_queued) return failure;
    current.retry[key] =
        CloudOutboxRetryState{failure.attempts, saturating_add(now, failure.backoff), now, stored_error};
    if (auto saved = detail::save_cloud_outbox_unlocked(path, current); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    return failure;
  });
}

}  // namespace

Result<std::size_t> flush_cloud_outbox(const CloudSyncConfig& cloud, CloudBridgeState& bridge_state) {
  const std::filesystem::path& path = cloud.outbox_path;
  auto loaded = load_cloud_outbox(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  CloudOutbox outbox = std::move(*loaded);
  if (outbox.entries.empty()) return 0;

  while (true) {
    const std::uint64_t now = foundation::now_unix_seconds();
    const auto due = first_due(outbox, now);
    if (!due) {
      bridge_state.last_error.reset();
      return outbox.entries.size();
    }
    const CloudOutboxEntry entry = outbox.entries[*due];
    const std::string key = cloud_outbox_entry_key(entry);
    const std::string kind(cloud_outbox_entry_kind(entry));
    log::debug("Replaying cloud outbox entry", {{"outbox_entry_key", key},
                                                {"outbox_entry_kind", kind},
                                                {"pending_entries", std::to_string(outbox.entries.size())}});

    auto sent = std::visit([&](const auto& e) { return send(cloud, bridge_state, e); }, entry);
    if (sent) {
      auto remaining = remove_delivered(path, entry, key);
      if (!remaining) return std::unexpected(std::move(remaining.error()));
      outbox = std::move(*remaining);
      log::debug("Cloud outbox replay succeeded", {{"outbox_entry_key", key},
                                                   {"outbox_entry_kind", kind},
                                                   {"pending_entries", std::to_string(outbox.entries.size())}});
      continue;
    }

    const std::string error_text = sent.error().to_string();
    const std::string stored_error = common::redact_secret_like_text(foundation::truncate_text(error_text, 200));
    auto failure = record_failure(path, outbox, entry, key, now, stored_error);
    if (!failure) return std::unexpected(std::move(failure.error()));
    log::warn("Cloud outbox replay failed", {{"outbox_entry_kind", kind},
                                             {"attempts", std::to_string(failure->attempts)},
                                             {"backoff_seconds", std::to_string(failure->backoff)},
                                             {"detail", stored_error}});
    return foundation::fail_message(
        fmt::format("cloud outbox replay failed; retrying in {}s: {}", failure->backoff, error_text));
  }
}

}  // namespace velk::daemon::outbox
