#include "daemon/foundation/handoff_threads.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "testing/daemon_process.h"

namespace velk::daemon::foundation {
namespace {

using namespace std::chrono_literals;

// Far past anything a busy host needs to start a thread and end a work that was let go.
constexpr auto kEnds = 30s;

// Works that never end hold the set's threads, and only those: a further work finds none free by
// its deadline and never runs, and what waits for a held work hears that it has not ended. Once
// they are let go, the next work starts.
TEST(HandoffThreadsTest, WorksThatNeverEndHoldTheSetsThreadsAndNoMore) {
  HandoffThreads threads(2, "velk-test-held");
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::vector<std::shared_ptr<HandoffThreads::Handoff>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(threads.start_by(WaitClock::now() + kEnds, [released] { released.wait(); }));
    ASSERT_TRUE(held.back());
  }
  std::atomic<bool> ran{false};
  EXPECT_FALSE(threads.start_by(WaitClock::now() + 100ms, [&ran] { ran = true; }));
  EXPECT_FALSE(held[0]->wait_until(WaitClock::now() + 50ms));
  EXPECT_EQ(threads.running(), 2u);

  let_go.set_value();
  for (const auto& work : held) EXPECT_TRUE(work->wait_until(WaitClock::now() + kEnds));
  auto next = threads.start_by(WaitClock::now() + kEnds, [&ran] { ran = true; });
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->wait_until(WaitClock::now() + kEnds));
  EXPECT_TRUE(ran);
}

// A start waiting for a free thread takes the one a work leaves as it ends, before its deadline.
TEST(HandoffThreadsTest, AWaitingStartTakesTheThreadAnEndingWorkLeaves) {
  HandoffThreads threads(1, "velk-test-one");
  std::promise<void> let_go;
  auto first = threads.start_by(WaitClock::now() + kEnds, [released = let_go.get_future().share()] { released.wait(); });
  ASSERT_TRUE(first);
  std::thread releaser([&let_go] {
    std::this_thread::sleep_for(50ms);
    let_go.set_value();
  });
  auto second = threads.start_by(WaitClock::now() + kEnds, [] {});
  releaser.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->wait_until(WaitClock::now() + kEnds));
  EXPECT_TRUE(first->wait_until(WaitClock::now() + kEnds));
}

// A work seen to have ended has left its thread: a start that waits for nothing finds it free.
TEST(HandoffThreadsTest, AWorkSeenToEndHasLeftItsThread) {
  HandoffThreads threads(1, "velk-test-one");
  for (int i = 0; i < 2000; ++i) {
    auto work = threads.start_by(WaitClock::now(), [] {});
    ASSERT_TRUE(work) << "start " << i;
    ASSERT_TRUE(work->wait_until(WaitClock::now() + kEnds));
  }
}

// A thread whose work ended takes the next one and lives on: works handed over one after another
// all run on one thread, so an idle set starts none; once the set goes, its idle thread ends.
TEST(HandoffThreadsTest, AThreadWhoseWorkEndedTakesTheNextAndLivesOn) {
  std::set<pid_t> ran_on;
  {
    HandoffThreads threads(4, "velk-test-kept");
    for (int i = 0; i < 50; ++i) {
      auto work = threads.start_by(WaitClock::now() + kEnds, [&ran_on] { ran_on.insert(::gettid()); });
      ASSERT_TRUE(work);
      ASSERT_TRUE(work->wait_until(WaitClock::now() + kEnds));
    }
    EXPECT_EQ(ran_on.size(), 1u);
    EXPECT_EQ(threads.threads(), 1u);
    EXPECT_EQ(velk::testing::threads_named("velk-test-kept"), 1u);
  }
  const auto deadline = WaitClock::now() + kEnds;
  while (velk::testing::threads_named("velk-test-kept") > 0 && WaitClock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(velk::testing::threads_named("velk-test-kept"), 0u);
}

}  // namespace
}  // namespace velk::daemon::foundation
