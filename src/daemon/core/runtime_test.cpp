#include "daemon/core/runtime.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace velk::daemon::core {
namespace {

TEST(Runtime, HasOneWorkerPerCore) {
  Runtime runtime(Runtime::default_worker_threads());
  EXPECT_EQ(runtime.worker_threads(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, ALongBlockingPassDoesNotHoldUpTheOthers) {
  Runtime runtime(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> long_pass_done;
  // Two passes that block until the test lets them go, as gateway turns do for minutes.
  runtime.spawn_blocking([released] { released.wait(); });
  runtime.spawn_blocking([released, &long_pass_done] {
    released.wait();
    long_pass_done.set_value();
  });
  int ran = 0;
  runtime.run_blocking([&] { ++ran; });  // would never return if the pool did not grow
  EXPECT_EQ(ran, 1);
  EXPECT_GE(runtime.blocking_threads(), 3u);
  release.set_value();
  long_pass_done.get_future().wait();
}

TEST(Runtime, RunBlockingPassesExceptionsBack) {
  Runtime runtime(1);
  EXPECT_THROW(runtime.run_blocking([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(Runtime, TimersFireOnTheWorkers) {
  Runtime runtime(2);
  std::promise<std::thread::id> fired;
  runtime.schedule_after(std::chrono::milliseconds(1), [&] { fired.set_value(std::this_thread::get_id()); });
  EXPECT_NE(fired.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace velk::daemon::core
