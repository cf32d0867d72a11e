#include "daemon/foundation/readiness_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "testing/refused_openat2.h"

namespace velk::daemon::foundation {
namespace {

struct RingPipe {
  RingPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end = FileDescriptor(ends[0]);
      write_end = FileDescriptor(ends[1]);
    }
  }
  void drain() const {
    char bytes[64];
    while (::read(read_end.get(), bytes, sizeof bytes) > 0) {
    }
  }
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// Writes one byte to `fd` the way a case says: from this thread, from another thread, or from
// another process; runs `then` once the write has returned, with no call of this thread between.
using Writer = std::function<void(int fd, const std::function<void()>& then)>;

void write_here(int fd, const std::function<void()>& then) {
  ASSERT_EQ(::write(fd, "x", 1), 1);
  then();
}

void write_from_a_thread(int fd, const std::function<void()>& then) {
  std::atomic<int> written{0};
  std::thread writer([&] { written.store(::write(fd, "x", 1) == 1 ? 1 : 2); });
  // Spun, not waited for: a wait is a call of this thread, which would post the completion itself.
  while (written.load() == 0) {
  }
  EXPECT_EQ(written.load(), 1);
  then();
  writer.join();
}

void write_from_a_process(int fd, const std::function<void()>& then) {
  // Set in shared memory once the child's write returned.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* written = new (shared) std::atomic<int>(0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    written->store(::write(fd, "x", 1) == 1 ? 1 : 2);
    ::_exit(0);
  }
  while (written->load() == 0) {
  }
  EXPECT_EQ(written->load(), 1);
  then();
  ::waitpid(child, nullptr, 0);
  ::munmap(shared, sizeof(std::atomic<int>));
}

// The ring tells a write once a call of this thread has returned after it, whoever wrote: not
// before the write, and again after it is read and armed once more.
TEST(ReadinessRing, TellsAWriteOnceACallReturnsAfterIt) {
  const struct {
    const char* name;
    Writer write;
  } writers[] = {
      {"this thread", write_here},
      {"another thread", write_from_a_thread},
      {"another process", write_from_a_process},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    RingPipe pipe;
    ASSERT_TRUE(pipe.read_end);
    ReadinessRing ring(pipe.read_end.get());
    if (!ring.available()) GTEST_SKIP() << "the kernel gives this process no io_uring";
    for (int round = 0; round < 3; ++round) {
      (void)::syscall(SYS_getppid);
      EXPECT_FALSE(ring.readable()) << "round " << round;
      writer.write(pipe.write_end.get(), [&] {
        (void)::syscall(SYS_getppid);  // any call: the completion is posted on its way back
        EXPECT_TRUE(ring.readable()) << "round " << round;
      });
      EXPECT_TRUE(ring.readable()) << "asking again takes nothing";
      pipe.drain();
      ring.rearm();
    }
  }
}

// Armed on a descriptor that already has something to read, the ring tells it at once.
TEST(ReadinessRing, ArmedOnAReadableDescriptorTellsItAtOnce) {
  RingPipe pipe;
  ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
  ReadinessRing ring(pipe.read_end.get());
  if (!ring.available()) GTEST_SKIP() << "the kernel gives this process no io_uring";
  EXPECT_TRUE(ring.readable());
  ring.rearm();  // not read: still readable
  EXPECT_TRUE(ring.readable());
  pipe.drain();
  ring.rearm();
  EXPECT_FALSE(ring.readable());
}

// Where a sandbox or an older kernel refuses io_uring, the ring is not available and tells nothing.
TEST(ReadinessRing, RefusedIsNotAvailable) {
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE(error);
    const int code = velk::testing::run_with_syscall_refused(SYS_io_uring_setup, error, [] {
      RingPipe pipe;
      if (::write(pipe.write_end.get(), "x", 1) != 1) return 2;
      ReadinessRing ring(pipe.read_end.get());
      ring.rearm();
      return !ring.available() && !ring.readable() ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace velk::daemon::foundation
