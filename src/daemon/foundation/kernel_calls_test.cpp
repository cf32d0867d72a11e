#include "daemon/foundation/kernel_calls.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testing/refused_openat2.h"
#include "testing/scoped_mount.h"
#include "testing/syscall_pause.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

using velk::testing::TempDir;

// Each call is refused the ways kernels and sandboxes refuse it; an errno that is no refusal
// (EIO, EACCES) must come back as the failure it is.
constexpr int kRefusals[] = {EPERM, ENOSYS, EINVAL};
constexpr int kOwnFailures[] = {EIO, EACCES};

// Runs `body` in a forked child whose every `call` (none where negative) fails with `error`: the
// child's exit code, 0 when all held (120 where the filter could not be put in place).
int with_call_failing(long call, int error, const std::function<int()>& body) {
  return velk::testing::run_with_syscall_refused(call, error, body);
}

std::string trace(int error) { return std::string("errno ") + std::to_string(error) + " " + std::strerror(error); }

class KernelCalls : public ::testing::Test {
 protected:
  // The file lies on the disk where it can (an unnamed file in /var/tmp): the temporary folder of
  // these tests is a tmpfs, which on some kernels reads nothing without waiting.
  KernelCalls() {
    file_ = ::open("/var/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file_ >= 0 && ::pwrite(file_, kContent.data(), kContent.size(), 0) == static_cast<ssize_t>(kContent.size())) {
      return;
    }
    if (file_ >= 0) ::close(file_);
    dir_.write("file", std::string(kContent));
    file_ = ::open((dir_ / "file").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~KernelCalls() override { ::close(file_); }

  // 0 when a blocking read gives the whole file; `failed` otherwise.
  int reads_whole_file(int failed) const {
    char buffer[64] = {};
    const ssize_t n = read_at(file_, buffer, sizeof buffer, 0, ReadWait::Yes);
    return n == static_cast<ssize_t>(kContent.size()) && std::string_view(buffer, kContent.size()) == kContent ? 0
                                                                                                              : failed;
  }

  static constexpr std::string_view kContent = "seventeen bytes!!";
  TempDir dir_;
  int file_ = -1;
};

TEST_F(KernelCalls, StatxRefusedIsAnsweredFromFstatAndItsOwnFailureIsAnError) {
  for (const int error : kRefusals) {
    SCOPED_TRACE(trace(error));
    EXPECT_EQ(with_call_failing(SYS_statx, error, [&] {
                struct statx st {};
                if (stat_descriptor(file_, AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE, st) != 0) return 1;
                if ((st.stx_mode & S_IFMT) != S_IFREG || st.stx_size != kContent.size()) return 2;
                if (st.stx_attributes_mask != 0 || (st.stx_mask & STATX_MNT_ID) != 0) return 3;
                // A caller that must not wait is told of the refusal instead.
                if (stat_descriptor(file_, AT_STATX_DONT_SYNC, STATX_TYPE, st, StatFallback::None) != ENOSYS) return 4;
                return 0;
              }),
              0);
  }
  for (const int error : kOwnFailures) {
    SCOPED_TRACE(trace(error));
    EXPECT_EQ(with_call_failing(SYS_statx, error, [&] {
                struct statx st {};
                if (stat_descriptor(file_, 0, STATX_TYPE, st) != error) return 1;
                return stat_descriptor(file_, 0, STATX_TYPE, st, StatFallback::None) == error ? 0 : 2;
              }),
              0);
  }
  // Where statx works, its own EINVAL (a reserved mask bit) is no refusal.
  struct statx st {};
  EXPECT_EQ(stat_descriptor(file_, 0, STATX_TYPE | STATX__RESERVED, st), EINVAL);
  EXPECT_EQ(stat_descriptor(file_, 0, STATX_TYPE | STATX_SIZE, st), 0);
  EXPECT_EQ(st.stx_size, kContent.size());
}

// A cached read where preadv2 is refused is told apart from one that would wait: the caller
// knows whether a plain read of its file may wait.
TEST_F(KernelCalls, Preadv2RefusedIsToldApartFromAWaitAndABlockingReadReads) {
  for (const int error : kRefusals) {
    SCOPED_TRACE(trace(error));
    EXPECT_EQ(with_call_failing(SYS_preadv2, error, [&] {
                char buffer[64];
                for (int round = 0; round < 2; ++round) {  // the refusal known, the same answer
                  errno = 0;
                  if (read_at(file_, buffer, sizeof buffer, 0, ReadWait::No) != -1 || errno != EOPNOTSUPP) return 1;
                }
                return reads_whole_file(2);
              }),
              0);
  }
  for (const int error : kOwnFailures) {
    SCOPED_TRACE(trace(error));
    EXPECT_EQ(with_call_failing(SYS_preadv2, error, [&] {
                char buffer[64];
                if (read_at(file_, buffer, sizeof buffer, 0, ReadWait::No) != -1 || errno != error) return 1;
                return reads_whole_file(2);
              }),
              0);
  }
  // Its own EINVAL (an offset past what off_t holds) is an error, and is not remembered as a
  // refusal: the next cached read reads.
  char buffer[64];
  EXPECT_EQ(read_at(file_, buffer, sizeof buffer, std::uint64_t{1} << 63, ReadWait::No), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_at(file_, buffer, sizeof buffer, 0, ReadWait::No), static_cast<ssize_t>(kContent.size()));
}

// A file system whose files cannot be read that way (procfs; tmpfs on some kernels) answers
// RWF_NOWAIT with EOPNOTSUPP: a cached read there is refused (EOPNOTSUPP, never "would wait"), a
// blocking one reads, and the answer is the file system's alone: a cached read of a file elsewhere
// still reads.
TEST_F(KernelCalls, AFileSystemWithoutNowaitReadsRefusesACachedRead) {
  TempDir mounted_dir;
  const auto memory = velk::testing::ScopedMount::tmpfs(mounted_dir / "memory");
  if (memory.mounted()) velk::testing::write_file(mounted_dir / "memory/file", std::string(kContent));
  std::size_t without_nowait = 0;
  for (const std::string& path : {std::string("/proc/self/status"), (mounted_dir / "memory/file").string()}) {
    SCOPED_TRACE(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[64];
    iovec vector{buffer, sizeof buffer};
    if (::syscall(SYS_preadv2, fd, &vector, 1, 0, 0, RWF_NOWAIT) >= 0 || errno != EOPNOTSUPP) {
      ::close(fd);
      continue;
    }
    ++without_nowait;
    errno = 0;
    EXPECT_EQ(read_at(fd, buffer, sizeof buffer, 0, ReadWait::No), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_GT(read_at(fd, buffer, sizeof buffer, 0, ReadWait::Yes), 0);
    ::close(fd);
    char cached[64];
    EXPECT_EQ(read_at(file_, cached, sizeof cached, 0, ReadWait::No), static_cast<ssize_t>(kContent.size()));
  }
  if (without_nowait == 0) GTEST_SKIP() << "every file system here reads without waiting";
}

// A refusal is asked about once: glibc's own preadv2 turns ENOSYS into EOPNOTSUPP where flags are
// given, which would read as the file system's answer and try the call again on every read.
TEST_F(KernelCalls, Preadv2RefusedIsCalledNoMoreOnceKnown) {
  for (const int error : kRefusals) {
    SCOPED_TRACE(trace(error));
    int calls = 0;
    const int code = velk::testing::run_pausing_after_syscalls(
        [&] {
          if (!velk::testing::refuse_syscall(SYS_preadv2, error)) return 120;
          char buffer[64];
          for (int round = 0; round < 10; ++round) {
            if (read_at(file_, buffer, sizeof buffer, 0, ReadWait::No) != -1 || errno != EOPNOTSUPP) return 1;
          }
          return 0;
        },
        {SYS_preadv2}, [&] { ++calls; });
    if (code == 120) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(code, 0);
    EXPECT_GE(calls, 1) << "the refused calls were not seen";
    EXPECT_LE(calls, 2) << "the read and its probe, then none";
  }
}

TEST_F(KernelCalls, GetrandomRefusedFallsBackToDevUrandomAndAFailureNamesTheSource) {
  for (const int error : kRefusals) {
    SCOPED_TRACE(trace(error));
    EXPECT_EQ(with_call_failing(SYS_getrandom, error, [] {
                unsigned char first[32] = {}, second[32] = {};
                if (!fill_random(first) || !fill_random(second)) return 1;
                return std::memcmp(first, second, sizeof first) != 0 ? 0 : 2;
              }),
              0);
    // /dev/urandom not to be had either: the error names it.
    EXPECT_EQ(with_call_failing(SYS_getrandom, error, [] {
                if (!velk::testing::refuse_syscall(SYS_openat, EACCES)) return 120;
                unsigned char bytes[8];
                const auto filled = fill_random(bytes);
                if (filled) return 1;
                return filled.error().to_string().find("/dev/urandom: Permission denied") != std::string::npos ? 0 : 2;
              }),
              0);
  }
  for (const int error : kOwnFailures) {
    SCOPED_TRACE(trace(error));
    EXPECT_EQ(with_call_failing(SYS_getrandom, error, [] {
                unsigned char bytes[8];
                const auto filled = fill_random(bytes);
                if (filled) return 1;
                return filled.error().to_string().find("random source getrandom") != std::string::npos ? 0 : 2;
              }),
              0);
  }
}

TEST_F(KernelCalls, CloseRangeRefusedClosesOneByOne) {
  const auto high_descriptors_closed = [] {
    if (::dup2(0, 300) != 300 || ::dup2(0, 900) != 900) return 10;
    if (close_descriptors_from(200) != 0) return 11;
    return ::fcntl(300, F_GETFD) == -1 && ::fcntl(900, F_GETFD) == -1 && ::fcntl(0, F_GETFD) != -1 ? 0 : 12;
  };
  for (const int error : kRefusals) {
    SCOPED_TRACE(trace(error));
    EXPECT_EQ(with_call_failing(SYS_close_range, error, high_descriptors_closed), 0);
  }
  for (const int error : kOwnFailures) {
    SCOPED_TRACE(trace(error));
    EXPECT_EQ(with_call_failing(SYS_close_range, error, [&] { return close_descriptors_from(200) == error ? 0 : 1; }),
              0);
  }
  EXPECT_EQ(with_call_failing(-1, 0, high_descriptors_closed), 0);  // close_range itself
}

TEST_F(KernelCalls, PidfdCallsRefusedReadAsEnosys) {
  for (const long call : {long{SYS_pidfd_open}, long{SYS_pidfd_send_signal}}) {
    for (const int error : kRefusals) {
      SCOPED_TRACE(trace(error) + " for call " + std::to_string(call));
      EXPECT_EQ(with_call_failing(call, error, [call] {
                  const int handle = open_process_handle(::getpid());
                  if (call == SYS_pidfd_open) return handle == -1 && errno == ENOSYS ? 0 : 1;
                  if (handle < 0) return 2;
                  return signal_process_handle(handle, 0) == ENOSYS ? 0 : 3;
                }),
                0);
    }
    for (const int error : kOwnFailures) {
      SCOPED_TRACE(trace(error) + " for call " + std::to_string(call));
      EXPECT_EQ(with_call_failing(call, error, [call, error] {
                  const int handle = open_process_handle(::getpid());
                  if (call == SYS_pidfd_open) return handle == -1 && errno == error ? 0 : 1;
                  if (handle < 0) return 2;
                  return signal_process_handle(handle, 0) == error ? 0 : 3;
                }),
                0);
    }
  }
  // Their own EINVAL (no such pid as -1) is no refusal.
  EXPECT_EQ(open_process_handle(-1), -1);
  EXPECT_EQ(errno, EINVAL);
  const int handle = open_process_handle(::getpid());
  ASSERT_GE(handle, 0);
  EXPECT_EQ(signal_process_handle(handle, 0), 0);
  EXPECT_EQ(signal_process_handle(handle, 12345), EINVAL);
  ::close(handle);
}

// io_uring refused reads as ENOSYS, and is asked no more; its own failures (EMFILE, or an errno
// that is no refusal) come back as they are.
TEST_F(KernelCalls, IoUringRefusedReadsAsEnosys) {
  const auto sets_up = [](int expected) {
    io_uring_params params{};
    const int ring = io_uring_setup_call(2, params);
    if (ring >= 0) ::close(ring);
    return ring == -1 && errno == expected;
  };
  for (const int error : kRefusals) {
    SCOPED_TRACE(trace(error));
    EXPECT_EQ(with_call_failing(SYS_io_uring_setup, error, [&] { return sets_up(ENOSYS) && sets_up(ENOSYS) ? 0 : 1; }),
              0);
  }
  for (const int error : kOwnFailures) {
    SCOPED_TRACE(trace(error));
    EXPECT_EQ(with_call_failing(SYS_io_uring_setup, error, [&] { return sets_up(error) ? 0 : 1; }), 0);
  }
  io_uring_params params{};
  const int ring = io_uring_setup_call(2, params);
  if (ring < 0 && errno == ENOSYS) GTEST_SKIP() << "no io_uring here";
  ASSERT_GE(ring, 0) << std::strerror(errno);
  EXPECT_EQ(io_uring_enter_call(ring, 0), 0);
  ::close(ring);
}

// Without a pidfd, a child's end is seen by waitid without reaping it, within the deadline.
TEST_F(KernelCalls, AChildsEndIsSeenWithoutAHandle) {
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(gate[1]);
    char byte;
    (void)::read(gate[0], &byte, 1);
    ::_exit(7);
  }
  ::close(gate[0]);
  EXPECT_FALSE(wait_child_end_without_handle(child, WaitClock::now()));
  ::close(gate[1]);
  EXPECT_TRUE(wait_child_end_without_handle(child, WaitClock::now() + std::chrono::minutes(5)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // not reaped by the wait
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(KernelCalls, Clone3RefusedOtherThanWithEnosysLeavesNoThread) {
  EXPECT_EQ(thread_start_refusal(), 0);
  EXPECT_EQ(with_call_failing(SYS_clone3, EPERM, [] { return thread_start_refusal() == EPERM ? 0 : 1; }), 0);
  EXPECT_EQ(with_call_failing(SYS_clone3, ENOSYS, [] { return thread_start_refusal() == 0 ? 0 : 1; }), 0);
}

}  // namespace
}  // namespace velk::daemon::foundation
