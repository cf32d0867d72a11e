#include "tunnel/connection/answer_spill.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/kernel_calls.h"
#include "daemon/foundation/log.h"
#include "tunnel/forwarding/request_forwarding.h"

namespace velk::tunnel {

namespace {

namespace log = daemon::foundation::log;
using daemon::foundation::FileDescriptor;
using daemon::foundation::WaitClock;

std::atomic<std::size_t> g_spill_held{0};
std::atomic<bool> g_unnamed_unavailable{false};
std::atomic<std::uint64_t> g_spill_written{0};
std::atomic<std::size_t> g_files_open{0};

// The test seam: a step held, and how many began to wait.
struct HeldStep {
  std::mutex mutex;
  std::condition_variable released;
  std::optional<SpillStep> step;
  std::size_t held = 0;
};
HeldStep g_held;
std::atomic<bool> g_holding{false};

void spill_step(SpillStep step) {
  if (!g_holding.load(std::memory_order_acquire)) return;
  std::unique_lock lock(g_held.mutex);
  if (g_held.step != step) return;
  ++g_held.held;
  g_held.released.wait(lock, [step] { return g_held.step != step; });
}

// Since the last failure was said, nothing was written; none is tried before the time (WaitClock ticks).
std::atomic<bool> g_refusing{false};
std::atomic<WaitClock::rep> g_refused_until{0};

// A file system without unnamed files answers O_TMPFILE with one of these (EISDIR: a kernel that
// does not know the flag takes it for O_DIRECTORY).
bool lacks_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

std::expected<FileDescriptor, int> open_named(const std::filesystem::path& folder) {
  const auto name = daemon::foundation::random_temp_name(".velk-answer-");
  if (!name) return std::unexpected(EIO);
  const auto path = folder / *name;
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno);
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
  return fd;
}

void spill_works_again() {
  if (g_refusing.load(std::memory_order_relaxed) && g_refusing.exchange(false)) {
    log::event(log::Level::Info, kTunnelClientTarget, "large answers are kept on disk again until their turn");
  }
}

// Its file system keeps its files in memory: a read of it never waits for a device.
bool in_memory(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

}  // namespace

std::expected<SpillFile, int> SpillFile::make(const std::filesystem::path& folder, std::uint64_t expected) {
  spill_step(SpillStep::Make);
  if (folder.empty()) return std::unexpected(ENOENT);
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) != 0) return std::unexpected(errno);
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  if (free_bytes < kSpillFreeSpaceFloor + expected) return std::unexpected(ENOSPC);
  if (!g_unnamed_unavailable.load(std::memory_order_relaxed)) {
    FileDescriptor fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd && !lacks_unnamed_files(errno)) return std::unexpected(errno);
    if (fd) {
      const bool memory = in_memory(fd.get());
      return SpillFile(std::move(fd), memory);
    }
  }
  auto named = open_named(folder);
  if (!named) return std::unexpected(named.error());
  const bool memory = in_memory(named->get());
  return SpillFile(std::move(*named), memory);
}

SpillFile::SpillFile(daemon::foundation::FileDescriptor fd, bool in_memory)
    : fd_(std::move(fd)), in_memory_(in_memory) {
  if (fd_) g_files_open.fetch_add(1, std::memory_order_relaxed);
}

SpillFile::~SpillFile() {
  if (!fd_) return;
  spill_step(SpillStep::Close);
  g_files_open.fetch_sub(1, std::memory_order_relaxed);
}

int SpillFile::write(std::uint64_t offset, std::string_view bytes) {
  spill_step(SpillStep::Write);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  g_spill_written.fetch_add(bytes.size(), std::memory_order_relaxed);
  spill_works_again();
  return 0;
}

int SpillFile::empty() {
  spill_step(SpillStep::Empty);
  while (::ftruncate(fd_.get(), 0) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

ssize_t SpillFile::read_cached(std::uint64_t offset, char* into, std::size_t size) const {
  if (g_holding.load(std::memory_order_acquire)) return 0;
  namespace foundation = daemon::foundation;
  const ssize_t n = foundation::read_at(fd_.get(), into, size, offset, foundation::ReadWait::No);
  if (n >= 0) return n;
  if (errno == EAGAIN) return 0;
  // Reads that refuse to wait are refused here: a memory file system's never waits anyway.
  if (errno == EOPNOTSUPP) return in_memory_ ? foundation::read_at(fd_.get(), into, size, offset, foundation::ReadWait::Yes) : 0;
  return -1;
}

int SpillFile::read(std::uint64_t offset, char* into, std::size_t size) const {
  spill_step(SpillStep::Read);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_.get(), into + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

bool take_spill_room(std::size_t bytes) {
  std::size_t held = g_spill_held.load(std::memory_order_relaxed);
  do {
    if (held + bytes > kProcessSpillBytes) return false;
  } while (!g_spill_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void take_spill_room_anyway(std::size_t bytes) { g_spill_held.fetch_add(bytes, std::memory_order_relaxed); }

void give_spill_room(std::size_t bytes) { g_spill_held.fetch_sub(bytes, std::memory_order_relaxed); }

std::size_t spill_room_held() { return g_spill_held.load(std::memory_order_relaxed); }

bool spill_allowed() {
  return !g_refusing.load(std::memory_order_relaxed) ||
         WaitClock::now().time_since_epoch().count() >= g_refused_until.load(std::memory_order_relaxed);
}

void spill_failed(const std::filesystem::path& folder, int error, std::string_view what) {
  g_refused_until.store((WaitClock::now() + kSpillBackOff).time_since_epoch().count(), std::memory_order_relaxed);
  if (g_refusing.exchange(true)) return;
  log::event(log::Level::Warn, kTunnelClientTarget,
             "large answers cannot be kept on disk; they stream as their brokers take them, and a local app "
             "that stalls one holds its tunnel",
             {{"folder", folder.string()}, {"step", std::string(what)}, {"error", std::strerror(error)},
              {"retry_after_s", std::to_string(kSpillBackOff.count())}});
}

ScopedUnnamedSpillUnavailable::ScopedUnnamedSpillUnavailable() { g_unnamed_unavailable.store(true); }
ScopedUnnamedSpillUnavailable::~ScopedUnnamedSpillUnavailable() { g_unnamed_unavailable.store(false); }

void forget_spill_back_off() {
  g_refusing.store(false);
  g_refused_until.store(0);
}

std::uint64_t spill_bytes_written() { return g_spill_written.load(std::memory_order_relaxed); }
std::size_t spill_files_open() { return g_files_open.load(std::memory_order_relaxed); }

ScopedSpillStepHeld::ScopedSpillStepHeld(SpillStep step) {
  std::lock_guard lock(g_held.mutex);
  g_held.step = step;
  g_held.held = 0;
  g_holding.store(true, std::memory_order_release);
}

ScopedSpillStepHeld::~ScopedSpillStepHeld() {
  release();
  g_holding.store(false, std::memory_order_release);
}

std::size_t ScopedSpillStepHeld::held() const {
  std::lock_guard lock(g_held.mutex);
  return g_held.held;
}

void ScopedSpillStepHeld::release() {
  {
    std::lock_guard lock(g_held.mutex);
    g_held.step.reset();
  }
  g_held.released.notify_all();
}

}  // namespace velk::tunnel
