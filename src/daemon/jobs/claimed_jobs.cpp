#include "daemon/jobs/claimed_jobs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/file_reader.h"
#include "common/redact.h"
#include "daemon/apps/application_job_claim.h"
#include "daemon/foundation/atomic_write_json.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_writes.h"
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

namespace json = common::json;

constexpr std::string_view kFileName = "cloud-claimed-jobs.json";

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

// The keys `Record<T>` names.
template <class T>
std::set<std::string, std::less<>> known_keys() {
  std::set<std::string, std::less<>> keys;
  std::apply([&](const auto&... field) { (keys.emplace(field.key), ...); }, json::Record<T>::fields());
  return keys;
}

json::Value unknown_keys_of(const json::Value& object, const std::set<std::string, std::less<>>& known) {
  json::Value unknown = json::Value::object();
  if (!object.is_object()) return unknown;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!known.contains(it.key())) unknown[it.key()] = it.value();
  }
  return unknown;
}

void put_back(json::Ordered& object, const json::Value& unknown) {
  for (auto it = unknown.begin(); it != unknown.end(); ++it) {
    if (!object.contains(it.key())) object[it.key()] = json::Ordered(it.value());
  }
}

// The error of a file that does not read, without any of its text.
std::string fault_text(std::string_view error_text) { return common::redact_quoted_values(error_text); }

// What the file held when read.
struct FileRead {
  ClaimedJobs records;               // empty when the file could not be taken
  std::optional<std::uint16_t> foreign_version;  // a version this build does not know
  std::optional<DaemonError> unreadable;         // it could not be read at all
};

// The version a text names, when it is an object whose "version" is a whole number.
std::optional<std::uint64_t> version_of(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto found = value->find("version");
  if (found == value->end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// Moves a path that is not a regular file (a folder, a FIFO, a socket) aside as a corrupt file is.
// Whether it did.
bool moved_aside_when_not_regular(const std::filesystem::path& path, const std::filesystem::path& corrupt) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return false;
  std::filesystem::rename(path, corrupt, ec);
  if (ec) {
    log::error(fmt::format("{} is not a regular file and could not be moved aside", kFileName),
               {{"path", path.string()}, {"move_error", ec.message()}});
    return false;
  }
  log::error(fmt::format("{} is not a regular file; moved it aside, and a fresh one is used", kFileName),
             {{"path", path.string()}, {"moved_to", corrupt.string()}});
  return true;
}

// Under the lock, or from the file's held write (which no load then reads past).
FileRead read_file(const std::filesystem::path& path, foundation::StateText which) {
  std::filesystem::path corrupt = path;
  corrupt += ".corrupt";
  FileRead read;
  if (moved_aside_when_not_regular(path, corrupt)) return read;
  auto loaded = foundation::load_state_file_moving_aside(
      path, corrupt, kFileName, "moved it aside, and the jobs it named are not finished",
      [&](const std::string& text) -> json::Expected<ClaimedJobs> {
        // A later build's file is not read as this build's records, whatever it holds.
        if (auto version = version_of(text); version && *version != kClaimedJobsVersion) {
          read.foreign_version = static_cast<std::uint16_t>(std::min<std::uint64_t>(*version, 65535));
          return ClaimedJobs{};
        }
        auto parsed = parse_claimed_jobs(text);
        if (!parsed) parsed.error().text = fault_text(parsed.error().text);
        return parsed;
      },
      nullptr, which);
  if (!loaded) {
    read.unreadable = std::move(loaded.error());
  } else if (*loaded && !read.foreign_version) {
    read.records = std::move(**loaded);
  }
  return read;
}

// Jobs by their record file and id.
using JobKey = std::pair<std::string, std::string>;

// What this process knows of one record file beyond what the state files hold for it.
struct Book {
  explicit Book(const std::filesystem::path& path) {
    foundation::describe_state_file(path,
                                    "remote jobs go on, and what they record holds until the daemon stops; jobs that "
                                    "must not run unrecorded are refused");
  }
  // The file could not be read when its records were first needed: what it holds is merged in
  // before it is written.
  std::atomic<bool> merge_file{false};
};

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

// Under the file's lock.
Book& book_of(const std::filesystem::path& path) {
  static auto* books = new std::map<std::string, Book>();
  static auto* mu = new std::mutex();
  std::lock_guard lock(*mu);
  return books->try_emplace(path.string(), path).first->second;
}

JobKey key_of(const std::filesystem::path& path, const std::string& job_id) { return {path.string(), job_id}; }

// The file's records and this process's over them: each record once, the newest first kept, and
// none whose report was accepted.
ClaimedJobs merged(ClaimedJobs file, const ClaimedJobs& mine) {
  ClaimedJobs out = mine;
  for (const auto& id : file.accepted) {
    if (std::ranges::find(out.accepted, id) == out.accepted.end()) out.accepted.insert(out.accepted.begin(), id);
  }
  if (out.accepted.size() > kRememberedAccepted) {
    out.accepted.erase(out.accepted.begin(), out.accepted.end() - kRememberedAccepted);
  }
  for (auto& record : file.jobs) {
    const bool known = std::ranges::any_of(out.jobs, [&](const auto& r) { return r.job.id == record.job.id; });
    if (!known && std::ranges::find(out.accepted, record.job.id) == out.accepted.end()) {
      out.jobs.push_back(std::move(record));
    }
  }
  for (auto it = file.unknown_keys.begin(); it != file.unknown_keys.end(); ++it) {
    if (!out.unknown_keys.contains(it.key())) out.unknown_keys[it.key()] = it.value();
  }
  return out;
}

std::string foreign_reason(std::uint16_t version) {
  return fmt::format("is of version {}, which this build does not know", version);
}

// Under the lock: what this process knows.
ClaimedJobs view_unlocked(const std::filesystem::path& path, Book& book) {
  if (const auto held = foundation::held_state_text(path)) {
    if (auto parsed = parse_claimed_jobs(*held)) return std::move(*parsed);
  }
  FileRead read = read_file(path, foundation::StateText::HeldFirst);
  if (read.foreign_version) {
    foundation::keep_state_file(path, claimed_jobs_text(ClaimedJobs{}), foreign_reason(*read.foreign_version));
    return ClaimedJobs{};
  }
  if (read.unreadable) book.merge_file = true;
  return std::move(read.records);
}

// The file's write: `text` as it is, or, when the file was not read, merged with what it holds.
Status write_records(const std::filesystem::path& path, Book& book, std::string_view text) {
  if (!book.merge_file) return foundation::atomic_write_json_text(path, text);
  FileRead read = read_file(path, foundation::StateText::OnDisk);
  if (read.unreadable) return fail(std::move(*read.unreadable));
  if (read.foreign_version) {
    foundation::keep_state_file(path, std::string(text), foreign_reason(*read.foreign_version));
    return fail(DaemonError::io_text(fmt::format("{} {}", kFileName, foreign_reason(*read.foreign_version))));
  }
  auto mine = parse_claimed_jobs(text);
  if (!mine) return fail(DaemonError::json(mine.error().text));
  VELK_TRY(foundation::atomic_write_json_text(path, claimed_jobs_text(merged(std::move(read.records), *mine))));
  book.merge_file = false;
  return {};
}

// Under the lock: `records` to the file, or held in memory with the reason it is not there.
Status store_unlocked(const std::filesystem::path& path, Book& book, const ClaimedJobs& records) {
  const auto written = VELK_TRY(foundation::write_state_file(
      path, claimed_jobs_text(records), [path, &book](std::string_view text) { return write_records(path, book, text); }));
  if (written == foundation::StateWrite::Written) return {};
  return foundation::fail_message(fmt::format(
      "{} not written: {}", kFileName, foundation::state_write_fault_text(path).value_or("waiting to try again")));
}

template <class Change>
Status change_records(const std::filesystem::path& path, Change change) {
  return with_state_file_lock(path, [&]() -> Status {
    Book& book = book_of(path);
    ClaimedJobs records = view_unlocked(path, book);
    if (!change(records) && !foundation::held_state_text(path)) return {};
    return store_unlocked(path, book, records);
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

void remember_accepted(ClaimedJobs& records, const std::string& job_id) {
  std::erase(records.accepted, job_id);
  records.accepted.push_back(job_id);
  if (records.accepted.size() > kRememberedAccepted) {
    records.accepted.erase(records.accepted.begin(), records.accepted.end() - kRememberedAccepted);
  }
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

std::filesystem::path claimed_jobs_path(const foundation::CloudSyncConfig& cloud) {
  return cloud.outbox_path.parent_path() / kFileName;
}

json::Expected<ClaimedJobs> parse_claimed_jobs(std::string_view text) {
  auto records = json::parse_record<ClaimedJobs>(text);
  if (!records) return records;
  // It read strictly, so it is one object whose "jobs" are objects, in order.
  auto whole = json::parse_value(text);
  if (!whole) return std::unexpected(std::move(whole.error()));
  const json::Value& value = *whole;
  static const auto file_keys = known_keys<ClaimedJobs>();
  static const auto record_keys = known_keys<ClaimedJobRecord>();
  records->unknown_keys = unknown_keys_of(value, file_keys);
  const auto& jobs = value.at("jobs");
  for (std::size_t i = 0; i < records->jobs.size() && i < jobs.size(); ++i) {
    records->jobs[i].unknown_keys = unknown_keys_of(jobs[i], record_keys);
  }
  return records;
}

std::string claimed_jobs_text(const ClaimedJobs& records) {
  json::Ordered out = json::to_ordered(records);
  put_back(out, records.unknown_keys);
  auto& jobs = out["jobs"];
  for (std::size_t i = 0; i < records.jobs.size() && i < jobs.size(); ++i) put_back(jobs[i], records.jobs[i].unknown_keys);
  return json::dump_pretty(out);
}

Result<ClaimedJobs> load_claimed_jobs(const std::filesystem::path& path) {
  return with_state_file_lock(path, [&]() -> Result<ClaimedJobs> { return view_unlocked(path, book_of(path)); });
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

void retry_claimed_jobs_write(const std::filesystem::path& path) {
  (void)change_records(path, [](ClaimedJobs&) { return false; });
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
