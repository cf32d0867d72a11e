#pragma once
// "cloud-claimed-jobs.json", beside the outbox: every remote job this device claimed whose report
// the cloud has not accepted yet, so that a claimed job outlives the daemon's death, and the ids of
// the jobs whose reports the cloud accepted, so that one it hands out again is never run or
// reported again. A job is recorded before it runs ("running"), its report before it is posted
// ("done"), and that the report waits in the outbox ("queued"); the record goes, and its id joins
// the accepted ones, when the cloud accepts the report, or when the report leaves the outbox. A
// start finishes what an earlier run left: an application job runs again, as does any other job
// that is safe to run twice; a report already made is sent; a factory reset is told by what it
// did; any other job is reported as cut off by the stop.
//
// The process keeps what it changed in memory too, so that a file that cannot be written (a full,
// read-only or failing disk, a version this build does not know) changes nothing for this run of
// the daemon: only a stop then loses it. The file is written again with a back-off until it takes
// the changes (foundation/state_file_fault.h says the fault once per change). A file of a version
// this build does not know is never written; keys of a known version that this build does not know
// are kept. Each change is a reload, change and atomic write under the file's lock, taken before
// the outbox's. A file that does not read as records, or a path that is not a regular file, is moved
// aside to ".corrupt" with an error in the log, and a fresh one is used.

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

// How many accepted job ids the file keeps, the most recent last.
inline constexpr std::size_t kRememberedAccepted = 256;

// Whether a job of this kind that a stop cut off is run again at the next start: those that are
// safe to run twice (the application jobs, the SSH key's install and removal, the agent compile,
// the update check and the support bundle). Any other is reported as cut off.
bool runs_again_after_stop(std::string_view action_kind);

// Whether a job of this kind runs when its record cannot be written to the disk: the remedies an
// operator sends to a device whose data folder is full or failing (service restarts, the daemon's
// restart, a reboot, the runtime cleanup), the withdrawals of access and exposure (the SSH key's
// removal, an application's unpublish or delete, which also frees space) and the jobs that only read
// (the support bundle, the update check). Any other is refused with a report that says why: a stop
// would leave its effect unreported, and a cloud that hands it out again after a restart would have
// it run again.
bool runs_unrecorded(std::string_view action_kind);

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
  // A factory reset's: the bootstrap state's times when it was claimed. The same file still there
  // after a stop says that the reset removed nothing.
  std::optional<std::uint64_t> bootstrap_created_at_unix;
  std::optional<std::uint64_t> bootstrap_updated_at_unix;
  // The keys of the record that this build does not know, kept as they were.
  common::json::Value unknown_keys = common::json::Value::object();
  bool operator==(const ClaimedJobRecord&) const = default;
};

struct ClaimedJobs {
  std::uint16_t version = 1;
  std::vector<ClaimedJobRecord> jobs;
  // Ids of jobs whose reports the cloud accepted, the most recent last, at most kRememberedAccepted.
  std::vector<std::string> accepted;
  common::json::Value unknown_keys = common::json::Value::object();
  bool operator==(const ClaimedJobs&) const = default;
};

// The version this build reads and writes.
inline constexpr std::uint16_t kClaimedJobsVersion = 1;

// "cloud-claimed-jobs.json" in the outbox's folder.
std::filesystem::path claimed_jobs_path(const foundation::CloudSyncConfig& cloud);

// The whole file text, read strictly, with the keys this build does not know kept aside. Any
// version reads; only kClaimedJobsVersion is the records' layout this build knows.
common::json::Expected<ClaimedJobs> parse_claimed_jobs(std::string_view text);
// The text the file is written as, with the unknown keys put back.
std::string claimed_jobs_text(const ClaimedJobs& records);

// What this process knows: the file with its own changes over it; none when there is no file and
// no change. A file that does not read is moved aside (see above); one that cannot be read at all
// (an I/O error), or of a version this build does not know, counts as empty and is left as it is.
foundation::Result<ClaimedJobs> load_claimed_jobs(const std::filesystem::path& path);

// Whether this process knows what the file holds: false while it cannot be read at all (an I/O
// error, said once per change of the fault) and was not read since, as its accepted ids are then
// unknown and a job the cloud hands out again could run twice. Each call reads the file again.
bool claimed_jobs_known(const std::filesystem::path& path);

// Each change below holds for this process whatever becomes of the file; the error says that it
// did not reach the disk (and why), which only a job that is recorded before it runs acts on.
// Records `job` as running, replacing a record of the same id; `bootstrap`, for a factory reset,
// the bootstrap state's times (created, updated).
foundation::Status record_claimed_job(const std::filesystem::path& path, const reports::CloudRemoteJob& job,
                                      std::optional<std::pair<std::uint64_t, std::uint64_t>> bootstrap = std::nullopt);
// The job's report, made and not yet accepted.
foundation::Status record_job_report(const std::filesystem::path& path, const std::string& job_id,
                                     const reports::DeviceJobUpdateRequest& report);
// The job's report (or bundle) waits in the outbox.
foundation::Status record_job_queued(const std::filesystem::path& path, const std::string& job_id);
// The cloud accepted the job's report: the record goes and the id is remembered.
foundation::Status record_report_accepted(const std::filesystem::path& path, const std::string& job_id);
// The record of `job_id`, if there is one.
foundation::Result<std::optional<ClaimedJobRecord>> find_claimed_job(const std::filesystem::path& path,
                                                                     const std::string& job_id);
// Whether the cloud accepted a report of `job_id` (in this process or, as far as the file keeps
// them, before).
bool report_was_accepted(const std::filesystem::path& path, const std::string& job_id);
// Writes what this process changed and the file has not taken yet, when its back-off allows.
void retry_claimed_jobs_write(const std::filesystem::path& path);

// A job this process runs now (by its record file, `path`, and id): its record is not left over.
// Marked from before it is recorded until its pass ends; the process remembers that it claimed it.
class LiveJob {
 public:
  // None when a pass of this process runs that job already.
  static std::optional<LiveJob> mark(const std::filesystem::path& path, const std::string& job_id);
  ~LiveJob();
  LiveJob(LiveJob&& other) noexcept;
  LiveJob& operator=(LiveJob&&) = delete;
  LiveJob(const LiveJob&) = delete;
  LiveJob& operator=(const LiveJob&) = delete;

 private:
  friend foundation::Result<std::optional<std::pair<ClaimedJobRecord, LiveJob>>> take_left_over_job(
      const std::filesystem::path& path, bool factory_resets_only);
  explicit LiveJob(std::pair<std::string, std::string> key) : key_(std::move(key)) {}
  std::optional<std::pair<std::string, std::string>> key_;  // the record file's path, the job id
};

// The first record whose job must be finished now, marked live; none when there is none. That is
// a record left by a run of the daemon that stopped (running or done), or one of this process
// whose report reached neither the cloud nor the outbox (done); never one a pass runs, one whose
// report waits in the outbox, nor one whose report the cloud accepted. `factory_resets_only`: only
// a factory reset's (the setup gate is closed, as a reset leaves it).
foundation::Result<std::optional<std::pair<ClaimedJobRecord, LiveJob>>> take_left_over_job(
    const std::filesystem::path& path, bool factory_resets_only = false);

// At start, before any sync: each recorded application job holds its application until its
// report is accepted. Never fails; what it finds is logged.
void take_over_claimed_jobs(const foundation::CloudSyncConfig& cloud);

// After an outbox replay: every record whose report waited in the outbox and is no longer there
// (accepted, or dropped for good by the outbox's cap) goes, its id is remembered as accepted, and
// its application is handed back. Never fails; an outbox that cannot be read leaves everything held.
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
                      optional("report", &R::report),
                      optional("bootstrap_created_at_unix", &R::bootstrap_created_at_unix),
                      optional("bootstrap_updated_at_unix", &R::bootstrap_updated_at_unix)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::jobs::ClaimedJobs> {
  using R = velk::daemon::jobs::ClaimedJobs;
  static constexpr std::string_view name = "ClaimedJobs";
  static constexpr bool objects_only = true;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("version", &R::version), required("jobs", &R::jobs), omit_empty("accepted", &R::accepted)};
  }
};
