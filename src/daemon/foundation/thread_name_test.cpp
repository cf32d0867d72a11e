#include "daemon/foundation/thread_name.h"

#include <thread>

#include <gtest/gtest.h>

namespace velk::daemon::foundation {
namespace {

// GoogleTest runs tests on the process's main thread.
TEST(ThreadId, MainThreadIsMain) {
  EXPECT_EQ(current_thread_name(), "main");
  EXPECT_EQ(thread_id(), 3343801u);
}

TEST(ThreadId, ThreadWithoutAGivenNameIsUnnamedWhateverItsKernelName) {
  std::optional<std::string> name = "x";
  std::uint64_t id = 0;
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "kernel-name");
    name = current_thread_name();
    id = thread_id();
  });
  worker.join();
  EXPECT_EQ(name, std::nullopt);
  EXPECT_EQ(id, 107091722304u);
}

TEST(ThreadId, EqualNamesGiveEqualNumbers) {
  std::uint64_t first = 0, second = 0;
  std::thread a([&] {
    set_current_thread_name("velk-worker");
    first = thread_id();
  });
  std::thread b([&] {
    set_current_thread_name("velk-worker");
    second = thread_id();
  });
  a.join();
  b.join();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, thread_name_hash("velk-worker"));
  EXPECT_NE(first, 107091722304u);
}

TEST(ThreadNameHash, TakesBytesAsUnsigned) {
  EXPECT_EQ(thread_name_hash("\xFF"), 255u);
  EXPECT_EQ(thread_name_hash("\xC3\xA9"), 195u * 31 + 169u);
}

}  // namespace
}  // namespace velk::daemon::foundation
