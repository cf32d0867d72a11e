#include "daemon/jobs/claimed_jobs.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <set>

#include "common/file_reader.h"
#include "daemon/apps/application_job_claim.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/jobs/claimed_jobs_file.h"
#include "daemon/outbox/outbox_file.h"

namespace velk::daemon::jobs {

namespace log = foundation::log;
using foundation::Result;
using foundation::Status;

namespace {

namespace json = common::json;

constexpr std::array<std::string_view, 9> kRunAgainKinds = {
    "publish-application",  "unpublish-application", "delete-application",
    "materialize-application-placeholder", "configure-ssh-access", "revoke-ssh-access",
    "compile-agent",        "check-for-updates",     "collect-support-bundle"};

constexpr std::array<std::string_view, 14> kRunUnrecordedKinds = {
    "restart-ble",       "restart-avahi",     "restart-nginx",         "restart-ondrel",
    "restart-gateway",   "restart-local-api", "restart-daemon",        "reboot-device",
    "runtime-cleanup",   "revoke-ssh-access", "unpublish-application", "delete-application",
    "collect-support-bundle", "check-for-updates"};

// How many ids of jobs it claimed the process remembers: a record of one of them is never left over.
constexpr std::size_t kRememberedClaims = 4096;

// Jobs by their record file and id.
using JobKey = std::pair<std::string, std::string>;

// In-memory marks, under their own mutex (taken after a file's lock, never before).
struct Marks {
  std::mutex mu;
  std::set<JobKey> live;
  std::set<JobKey> claimed;      // by this process
  std::deque<JobKey> claimed_order;  // oldest first
};

Marks& marks() {
  static auto* m = new Marks();
  return *m;
}

JobKey key_of(const std::filesystem::path& path, const std::string& job_id) { return {path.string(), job_id}; }

template <class Change>
Status change_record(const std::filesystem::path& path, const std::string& job_id, Change change) {
  return change_records(path, [&](ClaimedJobs& records) {
    auto found = std::ranges::find_if(records.jobs, [&](const auto& r) { return r.job.id == job_id; });
    if (found == records.jobs.end()) return false;
    change(*found);
    return true;
  });
}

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

std::string_view stage_name(ClaimedJobStage stage) {
  return json::Enum<ClaimedJobStage>::values[static_cast<int>(stage)].second;
}

}  // namespace

bool runs_again_after_stop(std::string_view action_kind) {
  return std::ranges::find(kRunAgainKinds, action_kind) != kRunAgainKinds.end();
}

bool runs_unrecorded(std::string_view action_kind) {
  return std::ranges::find(kRunUnrecordedKinds, action_kind) != kRunUnrecordedKinds.end();
}

Status record_claimed_job(const std::filesystem::path& path, const reports::CloudRemoteJob& job,
                          std::optional<std::pair<std::uint64_t, std::uint64_t>> bootstrap) {
  ClaimedJobRecord record{.job = job,
                          .application_id = apps::application_of_job(job),
                          .stage = ClaimedJobStage::Running,
                          .claimed_at_unix = foundation::now_unix_seconds(),
                          .boot_id = current_boot_id(),
                          .report = std::nullopt};
  if (bootstrap) {
    record.bootstrap_created_at_unix = bootstrap->first;
    record.bootstrap_updated_at_unix = bootstrap->second;
  }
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

Status record_report_accepted(const std::filesystem::path& path, const std::string& job_id) {
  return change_records(path, [&](ClaimedJobs& records) {
    std::erase_if(records.jobs, [&](const auto& r) { return r.job.id == job_id; });
    remember_accepted(records, job_id);
    return true;
  });
}

Result<std::optional<ClaimedJobRecord>> find_claimed_job(const std::filesystem::path& path,
                                                         const std::string& job_id) {
  const ClaimedJobs records = VELK_TRY(load_claimed_jobs(path));
  auto found = std::ranges::find_if(records.jobs, [&](const auto& r) { return r.job.id == job_id; });
  if (found == records.jobs.end()) return std::optional<ClaimedJobRecord>();
  return std::optional<ClaimedJobRecord>(*found);
}

bool report_was_accepted(const std::filesystem::path& path, const std::string& job_id) {
  auto records = load_claimed_jobs(path);
  return records && std::ranges::find(records->accepted, job_id) != records->accepted.end();
}

std::optional<LiveJob> LiveJob::mark(const std::filesystem::path& path, const std::string& job_id) {
  auto& m = marks();
  const JobKey key = key_of(path, job_id);
  std::lock_guard lock(m.mu);
  if (!m.live.insert(key).second) return std::nullopt;
  if (m.claimed.insert(key).second) {
    m.claimed_order.push_back(key);
    if (m.claimed_order.size() > kRememberedClaims) {
      m.claimed.erase(m.claimed_order.front());
      m.claimed_order.pop_front();
    }
  }
  return LiveJob(key);
}

LiveJob::~LiveJob() {
  if (!key_) return;
  auto& m = marks();
  std::lock_guard lock(m.mu);
  m.live.erase(*key_);
}

LiveJob::LiveJob(LiveJob&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}

Result<std::optional<std::pair<ClaimedJobRecord, LiveJob>>> take_left_over_job(const std::filesystem::path& path,
                                                                                bool factory_resets_only) {
  using Taken = std::optional<std::pair<ClaimedJobRecord, LiveJob>>;
  const ClaimedJobs records = VELK_TRY(load_claimed_jobs(path));
  auto& m = marks();
  std::lock_guard lock(m.mu);
  const auto found = std::ranges::find_if(records.jobs, [&](const ClaimedJobRecord& r) {
    const JobKey key = key_of(path, r.job.id);
    if (m.live.contains(key)) return false;
    if (factory_resets_only && r.job.action_kind != "factory-reset-device") return false;
    // This process's own: only a report that reached neither the cloud nor the outbox is sent again.
    if (m.claimed.contains(key)) return r.stage == ClaimedJobStage::Done;
    return r.stage != ClaimedJobStage::Queued;
  });
  if (found == records.jobs.end()) return Taken();
  const JobKey key = key_of(path, found->job.id);
  m.live.insert(key);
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
               {"stage", std::string(stage_name(record.stage))}});
    if (record.application_id) {
      apps::ApplicationJobClaim::hold_recorded(*record.application_id, record.job);
    }
  }
}

void settle_claimed_job_reports(const foundation::CloudSyncConfig& cloud) {
  const std::filesystem::path path = claimed_jobs_path(cloud);
  std::vector<ClaimedJobRecord> settled;
  // What it changed holds for this process whether or not the file took it (the store says why not).
  (void)change_records(path, [&](ClaimedJobs& records) {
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
    for (const auto& record : settled) remember_accepted(records, record.job.id);
    return !settled.empty();
  });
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
