#pragma once
// "cloud-claimed-jobs.json", beside the outbox: every remote job this device claimed whose report
// the cloud has not accepted yet, so that a claimed job outlives the daemon's death. A job is
// recorded before it runs ("running"), its report once it has one ("done"), and that the report
// waits in the outbox ("queued"); the record goes when the cloud accepts the report, or when the
// report leaves the outbox. A start finishes what an earlier run left: an application job runs
// again, as does any other job that is safe to run twice; a report already made is sent; any
// other job is reported as cut off by the stop.
// Written as every state file is: reload, change and atomic write under the file's lock, taken
// before the outbox's. A file that does not read as records is moved aside to ".corrupt" with an
// error in the log, and a fresh one is used.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/reports/job_records.h"

namespace velk::daemon::jobs {

enum class ClaimedJobStage { Running, Done, Queued };

// Whether a job of this kind that a stop cut off is run again at the next start: those that are
// safe to run twice (the application jobs, the SSH key's install and removal, the agent compile,
// the update check and the support bundle). Any other is reported as cut off.
bool runs_again_after_stop(std::string_view action_kind);

struct ClaimedJobRecord {
  // As claimed; the payload only for the jobs that run again (runs_again_after_stop), from it:
  // the payloads of other kinds may carry keys or tokens.
  reports::CloudRemoteJob job;
  std::optional<std::string> application_id;
  ClaimedJobStage stage = ClaimedJobStage::Running;
  std::uint64_t claimed_at_unix = 0;
  // The kernel's boot id when the job was recorded: a reboot the job asked for shows as a new one.
  std::optional<std::string> boot_id;
  // The report, from "done" on (a support bundle's upload is not kept: it is made again).
  std::optional<reports::DeviceJobUpdateRequest> report;
  bool operator==(const ClaimedJobRecord&) const = default;
};

struct ClaimedJobs {
  std::uint16_t version = 1;
  std::vector<ClaimedJobRecord> jobs;
  bool operator==(const ClaimedJobs&) const = default;
};

// "cloud-claimed-jobs.json" in the outbox's folder.
std::filesystem::path claimed_jobs_path(const foundation::CloudSyncConfig& cloud);

// The whole file text, read strictly.
common::json::Expected<ClaimedJobs> parse_claimed_jobs(std::string_view text);

// The records from the file; none when there is no file. A file that does not read is moved
// aside (see above); `Io` when it cannot be read at all or cannot be moved aside.
foundation::Result<ClaimedJobs> load_claimed_jobs(const std::filesystem::path& path);

// Records `job` as running, replacing a record of the same id.
foundation::Status record_claimed_job(const std::filesystem::path& path, const reports::CloudRemoteJob& job);
// The job's report, made and not yet accepted.
foundation::Status record_job_report(const std::filesystem::path& path, const std::string& job_id,
                                     const reports::DeviceJobUpdateRequest& report);
// The job's report (or bundle) waits in the outbox.
foundation::Status record_job_queued(const std::filesystem::path& path, const std::string& job_id);
// The cloud accepted the job's report.
foundation::Status forget_claimed_job(const std::filesystem::path& path, const std::string& job_id);
// The record of `job_id`, if there is one.
foundation::Result<std::optional<ClaimedJobRecord>> find_claimed_job(const std::filesystem::path& path,
                                                                     const std::string& job_id);

// A job this process runs now (by its record file, `path`, and id): its record is not left over.
// Marked from before it is recorded until its pass ends.
class LiveJob {
 public:
  // None when a pass of this process runs that job already, or the cloud accepted its report.
  static std::optional<LiveJob> mark(const std::filesystem::path& path, const std::string& job_id);
  // The cloud accepted the job's report: should it hand the job out again, it is not run again.
  void finished();
  ~LiveJob();
  LiveJob(LiveJob&& other) noexcept;
  LiveJob& operator=(LiveJob&&) = delete;
  LiveJob(const LiveJob&) = delete;
  LiveJob& operator=(const LiveJob&) = delete;

 private:
  friend foundation::Result<std::optional<std::pair<ClaimedJobRecord, LiveJob>>> take_left_over_job(
      const std::filesystem::path& path);
  explicit LiveJob(std::pair<std::string, std::string> key) : key_(std::move(key)) {}
  std::optional<std::pair<std::string, std::string>> key_;  // the record file's path, the job id
};

// The first record left by a run of the daemon that stopped (running or done, and run by no pass
// of this process), marked live; none when there is none.
foundation::Result<std::optional<std::pair<ClaimedJobRecord, LiveJob>>> take_left_over_job(
    const std::filesystem::path& path);

// At start, before any sync: each recorded application job holds its application until its
// report is accepted. Never fails; what it finds is logged.
void take_over_claimed_jobs(const foundation::CloudSyncConfig& cloud);

// After an outbox replay: every record whose report waited in the outbox and is no longer there
// (accepted, or dropped for good by the outbox's cap) goes, and its application is handed back.
// Never fails; an outbox or record file that cannot be read leaves everything held.
void settle_claimed_job_reports(const foundation::CloudSyncConfig& cloud);

// The kernel's boot id, none where it cannot be read.
std::optional<std::string> current_boot_id();

}  // namespace velk::daemon::jobs

template <>
struct velk::common::json::Enum<velk::daemon::jobs::ClaimedJobStage> {
  using E = velk::daemon::jobs::ClaimedJobStage;
  static constexpr std::array values{std::pair{E::Running, std::string_view{"running"}},
                                     std::pair{E::Done, std::string_view{"done"}},
                                     std::pair{E::Queued, std::string_view{"queued"}}};
};

template <>
struct velk::common::json::Record<velk::daemon::jobs::ClaimedJobRecord> {
  using R = velk::daemon::jobs::ClaimedJobRecord;
  static constexpr std::string_view name = "ClaimedJobRecord";
  static constexpr bool objects_only = true;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("job", &R::job),
                      optional("application_id", &R::application_id),
                      required("stage", &R::stage),
                      required("claimed_at_unix", &R::claimed_at_unix),
                      optional("boot_id", &R::boot_id),
                      optional("report", &R::report)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::jobs::ClaimedJobs> {
  using R = velk::daemon::jobs::ClaimedJobs;
  static constexpr std::string_view name = "ClaimedJobs";
  static constexpr bool objects_only = true;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("version", &R::version), required("jobs", &R::jobs)};
  }
};
