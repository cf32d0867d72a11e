#include "daemon/foundation/starting_limits.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace velk::daemon::foundation {
namespace {

constexpr std::uint64_t kNoneNoted = ~std::uint64_t{0};
// Read in a child that shares the daemon's memory until it execs: a lock-free atomic, no lock.
std::atomic<std::uint64_t> starting_soft_limit{kNoneNoted};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The kernel's own record; prlimit64 takes it on every architecture.
struct KernelLimit {
  std::uint64_t soft;
  std::uint64_t hard;
};

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Noted first: a child started while the limit is raised must find it.
  starting_soft_limit.store(limit.rlim_cur);
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

__attribute__((no_sanitize("address", "thread", "undefined"))) void restore_starting_limits() noexcept {
  const std::uint64_t soft = starting_soft_limit.load(std::memory_order_relaxed);
  if (soft == kNoneNoted) return;
  KernelLimit current{};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &current) != 0) return;
  const KernelLimit starting{std::min(soft, current.hard), current.hard};
  (void)::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &starting, nullptr);
}

}  // namespace velk::daemon::foundation
