#include "daemon/foundation/state_writes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/unix_time.h"

namespace velk::daemon::foundation {

namespace {

using Steady = std::chrono::steady_clock::time_point;

struct Entry {
  // Held across a whole write (the disk included), so the writes of one path never cross.
  std::mutex writing;
  // The rest under the registry's lock.
  bool refused = false;
  DaemonError last_error = DaemonError::message("");
  std::uint64_t since_unix = 0;
  Steady retry_at{};
  std::chrono::seconds backoff{0};
  std::optional<std::string> held;
  std::function<Status(std::string_view)> write;
  std::optional<std::string> kept;  // never written: why
};

struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, std::unique_ptr<Entry>> entries;
  std::map<std::string, std::string> faults;  // fault_changed's
};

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
      entry.backoff = std::chrono::seconds{0};
      entry.held.reset();
      entry.write = nullptr;
    }
    if (held_for) {
      log::info("state file written again", {{"path", path.string()}, {"refused_for_seconds", std::to_string(*held_for)}});
    }
    return StateWrite::Written;
  }
  if (written.error().kind() != DaemonError::Kind::Io) return std::unexpected(std::move(written.error()));
  bool changed = false;
  std::chrono::seconds backoff{};
  {
    std::lock_guard lock(r.mutex);
    changed = !entry.refused || !same_refusal(entry.last_error, written.error());
    if (!entry.refused) entry.since_unix = now_unix_seconds();
    entry.backoff = entry.refused ? std::min(entry.backoff * 2, std::chrono::seconds(kStateWriteRetryCap))
                                  : std::chrono::seconds(kStateWriteFirstRetry);
    entry.refused = true;
    entry.last_error = written.error();
    entry.retry_at = current_clock().steady_now() + entry.backoff;
    entry.held = std::move(text);
    entry.write = write;
    backoff = entry.backoff;
  }
  if (changed) {
    log::error("cannot write state file; its latest content is held in memory and written again later",
               {{"path", path.string()},
                {"error", error_text(written.error())},
                {"next_attempt_seconds", std::to_string(backoff.count())}});
  }
  return StateWrite::Held;
}

}  // namespace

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
  std::lock_guard writing(entry.writing);
  {
    std::lock_guard lock(registry().mutex);
    if (entry.kept || (entry.refused && current_clock().steady_now() < entry.retry_at)) {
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
  {
    std::lock_guard lock(registry().mutex);
    if (entry.kept == reason) return;
    entry.kept = std::string(reason);
    entry.since_unix = now_unix_seconds();
  }
  log::warn(fmt::format("{} {}; kept as it is, and what changes in it is held in memory until the daemon stops",
                        path.filename().string(), reason),
            {{"path", path.string()}});
}

std::optional<std::string> held_state_text(const std::filesystem::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.entries.find(key_of(path));
  if (it == r.entries.end()) return std::nullopt;
  return it->second->held;
}

std::size_t retry_held_state_writes() {
  auto& r = registry();
  std::vector<std::pair<std::filesystem::path, Entry*>> due;
  {
    std::lock_guard lock(r.mutex);
    const Steady now = current_clock().steady_now();
    for (auto& [path, entry] : r.entries) {
      if (entry->refused && !entry->kept && entry->held && entry->write && now >= entry->retry_at) {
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
      if (!entry->refused || !entry->held || !entry->write) continue;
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
    if (entry->kept) {
      faults.push_back({path, 0, entry->since_unix, *entry->kept});
    } else if (entry->refused) {
      faults.push_back({path, entry->last_error.error_number(), entry->since_unix, {}});
    }
  }
  return faults;
}

std::string state_write_fault_warning(const StateWriteFault& fault) {
  if (!fault.kept_reason.empty()) {
    return fmt::format("state file {} {}: kept as it is, and its changes are held in memory", fault.path.string(),
                       fault.kept_reason);
  }
  const std::string why = fault.error_number != 0 ? storage_fault_text(fault.error_number) : "the write fails";
  return fmt::format("state file {} cannot be written: {}; its latest content is held in memory", fault.path.string(),
                     why);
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
