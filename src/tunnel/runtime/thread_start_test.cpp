// The blocking pool when no new thread can be had (a pids limit: pthread_create fails with EAGAIN):
// the work waits for a thread that frees, and the pool goes on handing out work.
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "tunnel/runtime/runtime.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;

// Starts threads as std::thread does while `refusing` is false, and throws as it does when the
// kernel gives none.
struct RefusingStarts {
  std::atomic<bool> refusing{false};
  std::atomic<int> refused{0};
  std::function<void()> before_refusing;  // set while no thread is being started

  BlockingThreadStart starter() {
    return [this](std::function<void()> body) {
      if (refusing) {
        ++refused;
        if (before_refusing) before_refusing();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread start refused");
      }
      std::thread(std::move(body)).detach();
    };
  }
};

// A gate the held works wait on, and the names of the works in the order they ran.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int held = 0;
  std::string ran;
  int met = 0;

  void hold() {
    std::unique_lock lock(mu);
    ++held;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void record(std::string_view name) {
    std::lock_guard lock(mu);
    ran += name;
    changed.notify_all();
  }
  // Holds its thread until a second work has come too, which needs a second thread.
  void meet() {
    std::unique_lock lock(mu);
    ++met;
    changed.notify_all();
    changed.wait_for(lock, 20s, [this] { return met >= 2; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
  template <class Ready>
  bool wait(Ready ready) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return ready(*this); });
  }
};

struct OpenGateAtEnd {
  Gate& gate;
  ~OpenGateAtEnd() { gate.release(); }
};

TEST(TunnelRuntimeThreadStart, WorkWhoseThreadCannotStartWaitsForAFreeOneInItsOrder) {
  Gate gate;  // outlives the runtime's threads
  RefusingStarts starts;
  TunnelRuntime runtime(1, "velk-tunnel-test", {.kept = 1, .part = 2, .alone = 2, .ceiling = 8},
                        starts.starter());
  OpenGateAtEnd release_at_end{gate};
  // From here on no thread starts: the kept one is all there is, and it is busy.
  starts.refusing = true;
  runtime.run_blocking(runtime.blocking_queue(), [&gate] { gate.hold(); });
  ASSERT_TRUE(gate.wait([](const Gate& g) { return g.held == 1; }));

  // Each new work takes the waiting ones up to the queue's part back out for a start that fails:
  // four, so that works put back out of order do not happen to come right again.
  auto queue = runtime.blocking_queue();
  for (const char* name : {"a", "b", "c", "d"}) {
    runtime.run_blocking(queue, [&gate, name] { gate.record(name); });
  }
  EXPECT_GE(starts.refused.load(), 4);
  const auto load = runtime.blocking_load();
  EXPECT_EQ(load.threads, 1u) << "a thread that never started is not counted";
  EXPECT_EQ(load.running, 1u);
  EXPECT_EQ(load.waiting, 4u);

  // The kept thread, once free, runs them in their order.
  gate.release();
  ASSERT_TRUE(gate.wait([](const Gate& g) { return g.ran.size() == 4; }));
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.ran, "abcd");
  }

  // Threads can be had again: the pool grows as before, past the kept thread.
  starts.refusing = false;
  runtime.run_blocking(runtime.blocking_queue(), [&gate] { gate.meet(); });
  runtime.run_blocking(runtime.blocking_queue(), [&gate] { gate.meet(); });
  EXPECT_TRUE(gate.wait([](const Gate& g) { return g.met == 2; }));
}

// A thread that went idle while a start was failing is handed the work that start could not take,
// rather than left to sleep out its idle time.
TEST(TunnelRuntimeThreadStart, AThreadFreedWhileAStartFailsTakesTheWork) {
  Gate gate;
  RefusingStarts starts;
  TunnelRuntime runtime(1, "velk-tunnel-test", {.kept = 1, .part = 2, .alone = 2, .ceiling = 8, .idle = 1h},
                        starts.starter());
  OpenGateAtEnd release_at_end{gate};
  starts.refusing = true;  // the kept thread is all there is
  runtime.run_blocking(runtime.blocking_queue(), [&gate] { gate.hold(); });
  ASSERT_TRUE(gate.wait([](const Gate& g) { return g.held == 1; }));

  // Between handing the work to a new thread and its start failing, the kept thread ends its work
  // and goes idle (its work's end and its going idle are one step under the pool's lock).
  bool freed = false;
  starts.before_refusing = [&] {
    gate.release();
    for (auto waited = 0ms; waited < 20s && !freed; waited += 1ms) {
      freed = runtime.blocking_load().running == 1;  // the refused work alone
      std::this_thread::sleep_for(1ms);
    }
  };
  runtime.run_blocking(runtime.blocking_queue(), [&gate] { gate.record("late"); });
  ASSERT_TRUE(freed) << "set-up: the kept thread did not end its work";
  EXPECT_TRUE(gate.wait([](const Gate& g) { return g.ran == "late"; }));
}

// Built where no blocking thread can be had: the runtime still builds, its workers serve, and the
// first work starts a thread once threads can be had again.
TEST(TunnelRuntimeThreadStart, KeptThreadsThatCannotStartAreStartedWithTheWork) {
  Gate gate;
  RefusingStarts starts;
  starts.refusing = true;
  std::optional<TunnelRuntime> runtime;
  ASSERT_NO_THROW(runtime.emplace(1, "velk-tunnel-test", BlockingPoolLimits{.kept = 2, .part = 2, .alone = 2,
                                                                             .ceiling = 8},
                                  starts.starter()));
  EXPECT_EQ(runtime->blocking_load().threads, 0u);
  runtime->post([&gate] { gate.record("w"); });
  ASSERT_TRUE(gate.wait([](const Gate& g) { return g.ran == "w"; }));
  starts.refusing = false;
  runtime->run_blocking([&gate] { gate.record("b"); });
  EXPECT_TRUE(gate.wait([](const Gate& g) { return g.ran == "wb"; }));
}

// A handler on a worker or a work on a blocking thread that throws ends alone: the thread, and the
// process, go on with the next.
TEST(TunnelRuntimeThreadStart, AThrowEndsOnlyItsOwnWork) {
  Gate gate;
  TunnelRuntime runtime(1, "velk-tunnel-test", {.kept = 1, .part = 1, .alone = 1, .ceiling = 1});
  const auto boom = [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
  const std::function<void(std::function<void()>)> places[] = {
      [&](std::function<void()> work) { runtime.post(std::move(work)); },
      [&](std::function<void()> work) { runtime.run_blocking(std::move(work)); },
  };
  std::string expected;
  for (const auto& run_on : places) {
    run_on(boom);
    run_on([&gate] { gate.record("x"); });
    expected += "x";
    ASSERT_TRUE(gate.wait([&](const Gate& g) { return g.ran == expected; })) << expected;
  }
}

}  // namespace
}  // namespace velk::tunnel
