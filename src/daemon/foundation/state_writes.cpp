#include "daemon/foundation/state_writes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_registry.h"
#include "daemon/foundation/unix_time.h"

namespace velk::daemon::foundation {

namespace state_registry {

void keep_last_text(Entry& entry, std::optional<std::string_view> text) {
  if (text && text->size() > kLastTextKept) {
    entry.last_text.reset();
  } else {
    entry.last_text = text ? std::optional<std::string>(*text) : std::nullopt;
  }
}

Registry& registry() {
  static Registry instance;
  return instance;
}

std::filesystem::path key_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  return key.lexically_normal();
}

Entry& entry_of(const std::filesystem::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.entries[key_of(path)];
  if (!slot) slot = std::make_unique<Entry>();
  return *slot;
}

std::string read_error_text(const common::FileReadError& error) {
  const int number = error.error_number;
  if (number == 0 || storage_fault_text(number) == std::strerror(number)) return error.text;
  return fmt::format("{} ({})", storage_fault_text(number), error.text);
}

namespace {

// What the disk holds at `path`, told apart from any other content: "absent" for no file; none when
// it cannot be read.
std::optional<std::string> disk_mark(const std::filesystem::path& path) {
  auto bytes = common::read_file_bytes_if_present(path);
  if (!bytes) return std::nullopt;
  if (!*bytes) return "absent";
  return fmt::format("{}:{:x}", (*bytes)->size(), std::hash<std::string>{}(**bytes));
}

}  // namespace

// A kept file that the disk holds no more is kept no more. Removed: what this process held for it
// is written at the next retry, so nothing it recorded meanwhile is lost. Replaced (an older
// build's file put back): the disk's stands, read as any other, and what was held goes.
// Each use of a kept file looks again, as a read costs little.
void look_again_at_kept(const std::filesystem::path& path, Entry& entry) {
  std::string was;
  {
    std::lock_guard lock(registry().mutex);
    if (!entry.kept) return;
    was = entry.kept_disk;
  }
  const auto now = disk_mark(path);
  if (!now || *now == was) return;
  {
    std::lock_guard lock(registry().mutex);
    if (!entry.kept || entry.kept_disk != was) return;
    entry.kept.reset();
    if (*now == "absent" && entry.held && entry.write) {
      entry.refused = true;
      entry.write_back_off = {};
    } else {
      entry.held.reset();
      entry.write = nullptr;
    }
  }
  if (*now == "absent") {
    log::info(fmt::format("{} is no longer kept as it is: it was removed on the disk, and what this process "
                          "holds for it is written again",
                          path.filename().string()),
              {{"path", path.string()}});
  } else {
    log::info(fmt::format("{} is no longer kept as it is: it was replaced on the disk, which is read and written "
                          "again; what this process held for it is dropped",
                          path.filename().string()),
              {{"path", path.string()}});
  }
}

}  // namespace state_registry

namespace {

using namespace state_registry;

std::string error_text(const DaemonError& error) {
  const int number = error.error_number();
  if (number == 0) return error.to_string();
  return fmt::format("{} ({})", storage_fault_text(number), error.to_string());
}

bool same_refusal(const DaemonError& a, const DaemonError& b) {
  if (a.error_number() != 0 || b.error_number() != 0) return a.error_number() == b.error_number();
  return a.detail() == b.detail();
}

// After `write` ran for `entry` (its `writing` lock held): the new state, logged when it changed.
Result<StateWrite> settle(const std::filesystem::path& path, Entry& entry, std::string text,
                          const std::function<Status(std::string_view)>& write, Status written) {
  auto& r = registry();
  if (written) {
    std::optional<std::uint64_t> held_for;
    {
      std::lock_guard lock(r.mutex);
      if (entry.refused) held_for = now_unix_seconds() - std::min(now_unix_seconds(), entry.since_unix);
      entry.refused = false;
      entry.write_back_off = {};
      entry.held.reset();
      entry.write = nullptr;
      if (entry.keeps_last_text) keep_last_text(entry, text);
    }
    if (held_for) {
      log::info("state file written again", {{"path", path.string()}, {"refused_for_seconds", std::to_string(*held_for)}});
    }
    return StateWrite::Written;
  }
  if (written.error().kind() != DaemonError::Kind::Io) return std::unexpected(std::move(written.error()));
  bool changed = false;
  std::chrono::seconds backoff{};
  std::string meanwhile;
  {
    std::lock_guard lock(r.mutex);
    changed = !entry.refused || !same_refusal(entry.last_error, written.error());
    if (!entry.refused) entry.since_unix = now_unix_seconds();
    backoff = entry.write_back_off.next(entry.refused);
    entry.refused = true;
    entry.last_error = written.error();
    entry.held = std::move(text);
    entry.write = write;
    meanwhile = entry.meanwhile;
  }
  if (changed) {
    constexpr std::string_view kRefused =
        "cannot write state file; its latest content is held in memory and written again later";
    const std::string error = error_text(written.error());
    const std::string next = std::to_string(backoff.count());
    if (meanwhile.empty()) {
      log::error(kRefused, {{"path", path.string()}, {"error", error}, {"next_attempt_seconds", next}});
    } else {
      log::error(kRefused,
                 {{"path", path.string()}, {"error", error}, {"next_attempt_seconds", next}, {"meanwhile", meanwhile}});
    }
  }
  return StateWrite::Held;
}

}  // namespace

using namespace state_registry;

std::string storage_fault_text(int error_number) {
  switch (error_number) {
    case ENOSPC:
    case EDQUOT:
      return "the disk is full";
    case EROFS:
      return "the file system is read-only";
    case EIO:
      return "the disk answers with I/O errors";
    default:
      return std::strerror(error_number);
  }
}

Result<StateWrite> write_state_file(const std::filesystem::path& path, std::string text,
                                    const std::function<Status(std::string_view text)>& write) {
  Entry& entry = entry_of(path);
  look_again_at_kept(path, entry);
  std::lock_guard writing(entry.writing);
  {
    std::lock_guard lock(registry().mutex);
    if (entry.kept || (entry.refused && !entry.write_back_off.due())) {
      entry.held = std::move(text);
      entry.write = write;
      return StateWrite::Held;
    }
  }
  auto written = write(text);
  return settle(path, entry, std::move(text), write, std::move(written));
}

void keep_state_file_as_it_is(const std::filesystem::path& path, std::string_view reason) {
  Entry& entry = entry_of(path);
  const std::string disk = disk_mark(path).value_or("");
  {
    std::lock_guard lock(registry().mutex);
    if (entry.kept == reason) return;
    entry.kept = std::string(reason);
    entry.kept_disk = disk;
    entry.since_unix = now_unix_seconds();
  }
  log::warn(fmt::format("{} {}; kept as it is, and what changes in it is held in memory while the file stays",
                        path.filename().string(), reason),
            {{"path", path.string()}});
}

std::optional<std::string> held_state_text(const std::filesystem::path& path) {
  auto& r = registry();
  Entry* entry = nullptr;
  {
    std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(key_of(path));
    if (it == r.entries.end()) return std::nullopt;
    entry = it->second.get();
  }
  look_again_at_kept(path, *entry);
  std::lock_guard lock(r.mutex);
  return entry->held;
}

std::size_t retry_held_state_writes() {
  auto& r = registry();
  std::vector<std::pair<std::filesystem::path, Entry*>> due;
  {
    std::lock_guard lock(r.mutex);
    const Steady now = current_clock().steady_now();
    for (auto& [path, entry] : r.entries) {
      if (entry->refused && !entry->kept && entry->held && entry->write && now >= entry->write_back_off.retry_at) {
        due.emplace_back(path, entry.get());
      }
    }
  }
  std::size_t written = 0;
  for (auto& [path, entry] : due) {
    std::unique_lock writing(entry->writing, std::try_to_lock);
    if (!writing.owns_lock()) continue;
    std::string text;
    std::function<Status(std::string_view)> write;
    {
      std::lock_guard lock(r.mutex);
      if (!entry->refused || entry->kept || !entry->held || !entry->write) continue;
      text = *entry->held;
      write = entry->write;
    }
    auto outcome = settle(path, *entry, text, write, write(text));
    if (outcome && *outcome == StateWrite::Written) ++written;
  }
  return written;
}

std::vector<StateWriteFault> state_write_faults() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<StateWriteFault> faults;
  for (const auto& [path, entry] : r.entries) {
    if (entry->unreadable) {
      faults.push_back({path, StateWriteFault::Kind::Unreadable, entry->unreadable->error_number,
                        entry->unreadable->reason, entry->unreadable_since_unix});
    }
    if (entry->kept) {
      faults.push_back({path, StateWriteFault::Kind::Kept, 0, *entry->kept, entry->since_unix});
    } else if (entry->refused) {
      faults.push_back({path, StateWriteFault::Kind::Refused, entry->last_error.error_number(),
                        entry->last_error.to_string(), entry->since_unix});
    }
  }
  return faults;
}

std::string state_write_fault_warning(const StateWriteFault& fault) {
  const std::string why = fault.error_number != 0 ? storage_fault_text(fault.error_number) : fault.detail;
  switch (fault.kind) {
    case StateWriteFault::Kind::Unreadable:
      return fmt::format("state file {} cannot be read: {}; the daemon goes on with what it last read of it",
                         fault.path.string(), why);
    case StateWriteFault::Kind::Kept:
      return fmt::format("state file {} cannot be written: {}; it is kept as it is, and its latest content is held "
                         "in memory",
                         fault.path.string(), fault.detail);
    case StateWriteFault::Kind::Refused:
      break;
  }
  return fmt::format("state file {} cannot be written: {}; its latest content is held in memory", fault.path.string(),
                     fault.error_number != 0 ? why : std::string("the write fails"));
}

std::optional<std::string> state_write_fault_text(const std::filesystem::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.entries.find(key_of(path));
  if (it == r.entries.end()) return std::nullopt;
  if (it->second->kept) return *it->second->kept;
  if (it->second->refused) return "write: " + it->second->last_error.to_string();
  return std::nullopt;
}

void keep_state_file(const std::filesystem::path& path, std::string text, std::string reason) {
  Entry& entry = entry_of(path);
  const std::string disk = disk_mark(path).value_or("");
  std::string meanwhile;
  {
    std::lock_guard lock(registry().mutex);
    entry.held = std::move(text);
    if (entry.kept == reason) return;
    entry.kept_disk = disk;
    if (!entry.refused && !entry.kept) entry.since_unix = now_unix_seconds();
    entry.kept = reason;
    meanwhile = entry.meanwhile;
  }
  log::warn(fmt::format("{} {}; kept as it is, and its changes are held in memory{}{}", path.filename().string(), reason,
                        meanwhile.empty() ? "" : ": ", meanwhile),
            {{"path", path.string()}});
}

void describe_state_file(const std::filesystem::path& path, std::string meanwhile) {
  Entry& entry = entry_of(path);
  std::lock_guard lock(registry().mutex);
  entry.meanwhile = std::move(meanwhile);
}

bool fault_changed(const std::string& key, const std::optional<std::string>& fault) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.faults.find(key);
  const std::optional<std::string> before = it == r.faults.end() ? std::nullopt : std::optional(it->second);
  if (before == fault) return false;
  if (fault) {
    r.faults.insert_or_assign(key, *fault);
  } else {
    r.faults.erase(it);
  }
  return true;
}

void forget_state_writes() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.clear();
  r.faults.clear();
}

}  // namespace velk::daemon::foundation
