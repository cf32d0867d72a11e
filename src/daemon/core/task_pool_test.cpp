#include "daemon/core/task_pool.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/foundation/log.h"
#include "daemon/foundation/thread_name.h"
#include "testing/cpu_list.h"
#include "testing/daemon_process.h"

namespace velk::daemon::core {
namespace {

TEST(TaskPool, HasOneWorkerPerCore) {
  const std::size_t cpus = testing::online_cpu_count();
  ASSERT_GT(cpus, 0u);
  const std::size_t before = testing::threads_named("velk-worker");
  TaskPool pool(TaskPool::default_worker_threads());
  // Each worker names itself once it runs: wait for that, within a generous limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testing::threads_named("velk-worker") < before + cpus && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(testing::threads_named("velk-worker"), before + cpus);
  EXPECT_EQ(pool.worker_threads(), cpus);
}

TEST(TaskPool, ALongBlockingPassDoesNotHoldUpTheOthers) {
  TaskPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> long_pass_done;
  // Two passes that block until the test lets them go, as gateway turns do for minutes.
  pool.spawn_blocking([released] { released.wait(); });
  pool.spawn_blocking([released, &long_pass_done] {
    released.wait();
    long_pass_done.set_value();
  });
  int ran = 0;
  pool.run_blocking([&] { ++ran; });  // would never return if the pool did not grow
  EXPECT_EQ(ran, 1);
  EXPECT_GE(pool.blocking_threads(), 3u);
  release.set_value();
  long_pass_done.get_future().wait();
}

TEST(TaskPool, RunBlockingPassesExceptionsBack) {
  TaskPool pool(1);
  EXPECT_THROW(pool.run_blocking([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(TaskPool, TimersFireOnTheWorkers) {
  TaskPool pool(2);
  std::promise<std::thread::id> fired;
  pool.schedule_after(std::chrono::milliseconds(1), [&] { fired.set_value(std::this_thread::get_id()); });
  EXPECT_NE(fired.get_future().get(), std::this_thread::get_id());
}

TEST(TaskPool, NamesItsThreadsForTemporaryFileNames) {
  TaskPool pool(1);
  std::optional<std::string> pool_name;
  std::uint64_t pool_id = 0;
  pool.run_blocking([&] {
    pool_name = foundation::current_thread_name();
    pool_id = foundation::thread_id();
  });
  EXPECT_EQ(pool_name, "velk-blocking");
  EXPECT_EQ(pool_id, foundation::thread_name_hash("velk-blocking"));

  std::promise<std::optional<std::string>> worker_name;
  pool.schedule_after(std::chrono::milliseconds(0), [&] { worker_name.set_value(foundation::current_thread_name()); });
  EXPECT_EQ(worker_name.get_future().get(), "velk-worker");
}

// Counts, through a thread-exit handler, the threads that have run exit_mark.arm().
struct ExitMark {
  std::atomic<int>* exited = nullptr;
  void arm(std::atomic<int>& counter) { exited = &counter; }
  ~ExitMark() {
    if (exited) ++*exited;
  }
};
thread_local ExitMark exit_mark;

// The kernel lists a thread until it is reaped, a moment after a join has returned.
bool threads_named_fall_to(std::string_view name, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (testing::threads_named(name) != count && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return testing::threads_named(name) == count;
}

TEST(TaskPool, ShutDownEndsAndJoinsItsIdleThreads) {
  const std::size_t before = testing::threads_named("velk-blocking");
  auto pool = std::make_unique<TaskPool>(1);
  // Three passes at once make three pool threads, which then sit idle.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> waiting{0};
  std::atomic<int> exited{0};
  pool->spawn_blocking([&, released] { exit_mark.arm(exited), ++waiting, released.wait(); });
  pool->spawn_blocking([&, released] { exit_mark.arm(exited), ++waiting, released.wait(); });
  pool->run_blocking([&] {
    exit_mark.arm(exited);
    while (waiting.load() < 2) std::this_thread::yield();
    release.set_value();
  });
  EXPECT_EQ(testing::threads_named("velk-blocking"), before + 3);
  EXPECT_TRUE(pool->shut_down(std::chrono::seconds(30)));
  // Joined, not merely told to end: every thread-exit handler has run, none is left to run later.
  EXPECT_EQ(exited.load(), 3);
  EXPECT_TRUE(threads_named_fall_to("velk-blocking", before));
  EXPECT_EQ(pool->blocking_threads(), 0u);
  EXPECT_THROW(pool->spawn_blocking([] {}), std::runtime_error);
  pool.reset();
  EXPECT_EQ(testing::threads_named("velk-blocking"), before);
}

TEST(TaskPool, ShutDownGivesUpOnWorkStillRunningAtTheBound) {
  TaskPool pool(1);
  std::promise<void> release;
  std::promise<void> started;
  pool.spawn_blocking([&started, released = release.get_future().share()] {
    foundation::set_current_thread_name("velk-straggler");
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  EXPECT_FALSE(pool.shut_down(std::chrono::milliseconds(1)));
  EXPECT_FALSE(pool.shut_down(std::chrono::seconds(30)));  // answered once
  release.set_value();
}

// Resolves once a log line holding `text` has been written.
class LogLineAwaiter {
 public:
  explicit LogLineAwaiter(std::string text) : text_(std::move(text)) {
    id_ = foundation::log::add_observer([this](foundation::log::Level, std::string_view, const std::string& line) {
      if (line.find(text_) != std::string::npos && !seen_.exchange(true)) promise_.set_value(line);
    });
  }
  ~LogLineAwaiter() { foundation::log::remove_observer(id_); }
  std::string wait() { return future_.get(); }

 private:
  std::string text_;
  std::atomic<bool> seen_{false};
  std::promise<std::string> promise_;
  std::future<std::string> future_ = promise_.get_future();
  int id_ = 0;
};

TEST(TaskPool, WorkThatThrowsLeavesThePoolAndTheWorkersServing) {
  LogLineAwaiter pass_logged("pass bug");
  LogLineAwaiter timer_logged("timer bug");
  TaskPool pool(1);
  pool.spawn_blocking([] { throw std::runtime_error("pass bug"); });
  pool.schedule_after(std::chrono::milliseconds(0), [] { throw std::runtime_error("timer bug"); });
  EXPECT_NE(pass_logged.wait().find("WARN velk_daemon: blocking task ended abnormally error="), std::string::npos);
  EXPECT_NE(timer_logged.wait().find("WARN velk_daemon: task pool worker ended abnormally error="),
            std::string::npos);
  // The only worker is still serving timers, and the pool still runs work.
  std::promise<void> timer_after;
  pool.schedule_after(std::chrono::milliseconds(0), [&] { timer_after.set_value(); });
  timer_after.get_future().wait();
  int ran = 0;
  pool.run_blocking([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace velk::daemon::core
