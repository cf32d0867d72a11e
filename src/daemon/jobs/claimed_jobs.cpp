#include "daemon/jobs/claimed_jobs.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>

#include "common/file_reader.h"
#include "common/redact.h"
#include "daemon/apps/application_job_claim.h"
#include "daemon/foundation/atomic_write_json.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_lock.h"
#include "daemon/foundation/state_file_reading.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/outbox/outbox_file.h"

namespace velk::daemon::jobs {

namespace log = foundation::log;
using foundation::DaemonError;
using foundation::Result;
using foundation::Status;
using foundation::with_state_file_lock;

namespace {

constexpr std::string_view kFileName = "cloud-claimed-jobs.json";

constexpr std::array<std::string_view, 9> kRunAgainKinds = {
    "publish-application",  "unpublish-application", "delete-application",
    "materialize-application-placeholder", "configure-ssh-access", "revoke-ssh-access",
    "compile-agent",        "check-for-updates",     "collect-support-bundle"};

// The error of a file that does not read, without any of its text.
std::string fault_text(std::string_view error_text) { return common::redact_quoted_values(error_text); }

// Under the lock.
Result<ClaimedJobs> load_unlocked(const std::filesystem::path& path) {
  std::filesystem::path corrupt = path;
  corrupt += ".corrupt";
  auto loaded = VELK_TRY(foundation::load_state_file_moving_aside(
      path, corrupt, kFileName, "moved it aside, and the jobs it named are not finished",
      [](const std::string& text) {
        auto parsed = parse_claimed_jobs(text);
        if (parsed) parsed->version = 1;
        else parsed.error().text = fault_text(parsed.error().text);
        return parsed;
      }));
  return loaded ? std::move(*loaded) : ClaimedJobs{};
}

template <class Change>
Status change_records(const std::filesystem::path& path, Change change) {
  return with_state_file_lock(path, [&]() -> Status {
    ClaimedJobs records = VELK_TRY(load_unlocked(path));
    if (!change(records)) return {};
    return foundation::atomic_write_json(path, records);
  });
}

template <class Change>
Status change_record(const std::filesystem::path& path, const std::string& job_id, Change change) {
  return change_records(path, [&](ClaimedJobs& records) {
    auto found = std::ranges::find_if(records.jobs, [&](const auto& r) { return r.job.id == job_id; });
    if (found == records.jobs.end()) return false;
    change(*found);
    return true;
  });
}

// How many accepted jobs a process remembers, so that one the cloud hands out again is not run again.
constexpr std::size_t kRememberedFinished = 256;

// Jobs by their record file and id.
using JobKey = std::pair<std::string, std::string>;

struct LiveJobs {
  std::mutex mu;
  std::set<JobKey> ids;
  std::deque<JobKey> finished;  // oldest first
};

LiveJobs& live_jobs() {
  static auto* live = new LiveJobs();
  return *live;
}

JobKey key_of(const std::filesystem::path& path, const std::string& job_id) { return {path.string(), job_id}; }

// Whether the outbox still holds the report (or bundle) of `job_id`.
bool outbox_holds_report(const outbox::CloudOutbox& box, const std::string& job_id) {
  return std::ranges::any_of(box.entries, [&](const outbox::CloudOutboxEntry& entry) {
    if (const auto* status = std::get_if<outbox::outbox_entry::JobStatus>(&entry)) return status->job_id == job_id;
    if (const auto* bundle = std::get_if<outbox::outbox_entry::SupportBundle>(&entry)) {
      return bundle->request.job_id == job_id;
    }
    return false;
  });
}

}  // namespace

bool runs_again_after_stop(std::string_view action_kind) {
  return std::ranges::find(kRunAgainKinds, action_kind) != kRunAgainKinds.end();
}

std::filesystem::path claimed_jobs_path(const foundation::CloudSyncConfig& cloud) {
  return cloud.outbox_path.parent_path() / kFileName;
}

common::json::Expected<ClaimedJobs> parse_claimed_jobs(std::string_view text) {
  return common::json::parse_record<ClaimedJobs>(text);
}

Result<ClaimedJobs> load_claimed_jobs(const std::filesystem::path& path) {
  return with_state_file_lock(path, [&] { return load_unlocked(path); });
}

Status record_claimed_job(const std::filesystem::path& path, const reports::CloudRemoteJob& job) {
  ClaimedJobRecord record{.job = job,
                          .application_id = apps::application_of_job(job),
                          .stage = ClaimedJobStage::Running,
                          .claimed_at_unix = foundation::now_unix_seconds(),
                          .boot_id = current_boot_id(),
                          .report = std::nullopt};
  if (!runs_again_after_stop(job.action_kind)) record.job.payload.reset();
  return change_records(path, [&](ClaimedJobs& records) {
    std::erase_if(records.jobs, [&](const auto& r) { return r.job.id == job.id; });
    records.jobs.push_back(std::move(record));
    return true;
  });
}

Status record_job_report(const std::filesystem::path& path, const std::string& job_id,
                         const reports::DeviceJobUpdateRequest& report) {
  return change_record(path, job_id, [&](ClaimedJobRecord& r) {
    r.stage = ClaimedJobStage::Done;
    r.report = report;
  });
}

Status record_job_queued(const std::filesystem::path& path, const std::string& job_id) {
  return change_record(path, job_id, [](ClaimedJobRecord& r) { r.stage = ClaimedJobStage::Queued; });
}

Status forget_claimed_job(const std::filesystem::path& path, const std::string& job_id) {
  return change_records(path, [&](ClaimedJobs& records) {
    return std::erase_if(records.jobs, [&](const auto& r) { return r.job.id == job_id; }) > 0;
  });
}

Result<std::optional<ClaimedJobRecord>> find_claimed_job(const std::filesystem::path& path,
                                                         const std::string& job_id) {
  const ClaimedJobs records = VELK_TRY(load_claimed_jobs(path));
  auto found = std::ranges::find_if(records.jobs, [&](const auto& r) { return r.job.id == job_id; });
  if (found == records.jobs.end()) return std::optional<ClaimedJobRecord>();
  return std::optional<ClaimedJobRecord>(*found);
}

std::optional<LiveJob> LiveJob::mark(const std::filesystem::path& path, const std::string& job_id) {
  auto& live = live_jobs();
  const JobKey key = key_of(path, job_id);
  std::lock_guard lock(live.mu);
  if (std::ranges::find(live.finished, key) != live.finished.end()) return std::nullopt;
  if (!live.ids.insert(key).second) return std::nullopt;
  return LiveJob(key);
}

void LiveJob::finished() {
  auto& live = live_jobs();
  std::lock_guard lock(live.mu);
  if (live.finished.size() >= kRememberedFinished) live.finished.pop_front();
  live.finished.push_back(*key_);
}

LiveJob::~LiveJob() {
  if (!key_) return;
  auto& live = live_jobs();
  std::lock_guard lock(live.mu);
  live.ids.erase(*key_);
}

LiveJob::LiveJob(LiveJob&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}

Result<std::optional<std::pair<ClaimedJobRecord, LiveJob>>> take_left_over_job(const std::filesystem::path& path) {
  using Taken = std::optional<std::pair<ClaimedJobRecord, LiveJob>>;
  const ClaimedJobs records = VELK_TRY(load_claimed_jobs(path));
  auto& live = live_jobs();
  std::lock_guard lock(live.mu);
  const auto found = std::ranges::find_if(records.jobs, [&](const ClaimedJobRecord& r) {
    return r.stage != ClaimedJobStage::Queued && !live.ids.contains(key_of(path, r.job.id));
  });
  if (found == records.jobs.end()) return Taken();
  const JobKey key = key_of(path, found->job.id);
  live.ids.insert(key);
  return Taken(std::in_place, *found, LiveJob(key));
}

void take_over_claimed_jobs(const foundation::CloudSyncConfig& cloud) {
  auto records = load_claimed_jobs(claimed_jobs_path(cloud));
  if (!records) {
    log::error("cannot read the remote jobs recorded before the daemon stopped", {{"error", records.error().to_string()}});
    return;
  }
  for (const auto& record : records->jobs) {
    log::info("remote job recorded before the daemon stopped has not been accepted by the cloud; finishing it",
              {{"job_id", record.job.id},
               {"action_kind", record.job.action_kind},
               {"stage", std::string(common::json::Enum<ClaimedJobStage>::values[static_cast<int>(record.stage)].second)}});
    if (record.application_id) {
      apps::ApplicationJobClaim::hold_recorded(*record.application_id, record.job);
    }
  }
}

void settle_claimed_job_reports(const foundation::CloudSyncConfig& cloud) {
  const std::filesystem::path path = claimed_jobs_path(cloud);
  std::vector<ClaimedJobRecord> settled;
  auto changed = change_records(path, [&](ClaimedJobs& records) {
    if (std::ranges::none_of(records.jobs, [](const auto& r) { return r.stage == ClaimedJobStage::Queued; })) {
      return false;
    }
    auto box = outbox::load_cloud_outbox(cloud.outbox_path);  // its lock inside ours
    if (!box) {
      log::warn("cannot tell which remote job reports the outbox still holds; their applications stay held",
                {{"error", box.error().to_string()}});
      return false;
    }
    std::erase_if(records.jobs, [&](const ClaimedJobRecord& r) {
      if (r.stage != ClaimedJobStage::Queued || outbox_holds_report(*box, r.job.id)) return false;
      settled.push_back(r);
      return true;
    });
    return !settled.empty();
  });
  if (!changed) {
    log::warn("cannot settle the remote jobs whose reports left the outbox", {{"error", changed.error().to_string()}});
    return;
  }
  for (const auto& record : settled) {
    log::info("remote job report left the outbox; the job is done",
              {{"job_id", record.job.id}, {"action_kind", record.job.action_kind}});
    if (record.application_id) apps::ApplicationJobClaim::report_settled(*record.application_id, record.job.id);
  }
}

std::optional<std::string> current_boot_id() {
  auto text = common::read_file_head(foundation::system_path("/proc/sys/kernel/random/boot_id"), 64);
  if (!text) return std::nullopt;
  std::string id = foundation::trimmed(*text);
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace velk::daemon::jobs
