#include "daemon/jobs/claimed_jobs_file.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/redact.h"
#include "daemon/foundation/atomic_write_json.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_lock.h"
#include "daemon/foundation/state_file_reading.h"
#include "daemon/foundation/state_writes.h"

namespace velk::daemon::jobs {

namespace log = foundation::log;
using foundation::DaemonError;
using foundation::Result;
using foundation::Status;
using foundation::with_state_file_lock;

namespace {

namespace json = common::json;

constexpr std::string_view kFileName = "cloud-claimed-jobs.json";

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

// Under the lock, or from the file's held write (which no load then reads past).
FileRead read_file(const std::filesystem::path& path, foundation::StateText which) {
  std::filesystem::path corrupt = path;
  corrupt += ".corrupt";
  FileRead read;
  // A path that is not a regular file (a folder, a FIFO) is moved aside as a corrupt file is.
  auto loaded = foundation::load_state_file_moving_aside(
      path, corrupt, kFileName, "moved it aside, and the jobs it named are not finished",
      [&](const std::string& text) -> json::Expected<ClaimedJobs> {
        // A later build's file is not read as this build's records, whatever it holds.
        if (auto version = foundation::state_file_version(text); version && *version != kClaimedJobsVersion) {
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

// Under the file's lock.
Book& book_of(const std::filesystem::path& path) {
  static auto* books = new std::map<std::string, Book>();
  static auto* mu = new std::mutex();
  std::lock_guard lock(*mu);
  return books->try_emplace(path.string(), path).first->second;
}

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

// What this process knows of the records.
struct View {
  ClaimedJobs records;
  // The file could not be read, and what it holds (the accepted ids among it) is missing here.
  bool file_unread = false;
};

// Said once per change of the fault.
void say_read_fault(const std::filesystem::path& path, const std::optional<DaemonError>& unreadable) {
  const std::optional<std::string> fault = unreadable ? std::optional(unreadable->to_string()) : std::nullopt;
  if (!foundation::fault_changed("claimed-jobs-read:" + path.string(), fault)) return;
  if (fault) {
    log::error(fmt::format("{} cannot be read; no remote job is claimed until it reads, and what running jobs "
                           "record is merged with it then",
                           kFileName),
               {{"path", path.string()}, {"error", *fault}});
  } else {
    log::info(fmt::format("{} is read again; remote jobs are claimed again", kFileName), {{"path", path.string()}});
  }
}

// Under the lock.
View view_unlocked(const std::filesystem::path& path, Book& book) {
  if (const auto held = foundation::held_state_text(path)) {
    if (auto parsed = parse_claimed_jobs(*held)) {
      if (!book.merge_file) return {std::move(*parsed), false};
      // What this process changed waits to be merged with a file it could not read: read it again.
      FileRead read = read_file(path, foundation::StateText::OnDisk);
      say_read_fault(path, read.unreadable);
      if (read.unreadable) return {std::move(*parsed), true};
      return {merged(std::move(read.records), *parsed), false};
    }
  }
  FileRead read = read_file(path, foundation::StateText::HeldFirst);
  if (read.foreign_version) {
    foundation::keep_state_file(path, claimed_jobs_text(ClaimedJobs{}), foreign_reason(*read.foreign_version));
    return {};
  }
  say_read_fault(path, read.unreadable);
  // Nothing of this process waits to be written, so the file read is all there is.
  book.merge_file = read.unreadable.has_value();
  return {std::move(read.records), read.unreadable.has_value()};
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

}  // namespace

Status change_records(const std::filesystem::path& path, const std::function<bool(ClaimedJobs&)>& change) {
  return with_state_file_lock(path, [&]() -> Status {
    Book& book = book_of(path);
    ClaimedJobs records = view_unlocked(path, book).records;
    if (!change(records) && !foundation::held_state_text(path)) return {};
    return store_unlocked(path, book, records);
  });
}

void remember_accepted(ClaimedJobs& records, const std::string& job_id) {
  std::erase(records.accepted, job_id);
  records.accepted.push_back(job_id);
  if (records.accepted.size() > kRememberedAccepted) {
    records.accepted.erase(records.accepted.begin(), records.accepted.end() - kRememberedAccepted);
  }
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
  return with_state_file_lock(path,
                              [&]() -> Result<ClaimedJobs> { return view_unlocked(path, book_of(path)).records; });
}

bool claimed_jobs_known(const std::filesystem::path& path) {
  return with_state_file_lock(path, [&] { return !view_unlocked(path, book_of(path)).file_unread; });
}
void retry_claimed_jobs_write(const std::filesystem::path& path) {
  (void)change_records(path, [](ClaimedJobs&) { return false; });
}

}  // namespace velk::daemon::jobs
