#include "tunnel/runtime/runtime.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "testing/daemon_process.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Works that hold their blocking threads until released, counting how many of each queue run at
// once.
struct HeldWork {
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  int running = 0;
  int done = 0;
  std::map<int, int> running_of;  // by queue
  std::map<int, int> most_of;

  void run(int queue) {
    std::unique_lock lock(mu);
    ++running;
    most_of[queue] = std::max(most_of[queue], ++running_of[queue]);
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    --running;
    --running_of[queue];
    ++done;
    changed.notify_all();
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  template <class Ready>
  bool wait(Ready ready) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return ready(*this); });
  }
  int running_in(int queue) const {
    const auto found = running_of.find(queue);
    return found == running_of.end() ? 0 : found->second;
  }
};

// Declared after the runtime: releases the held works before the runtime waits for its threads,
// however the test ends.
struct ReleaseAtEnd {
  HeldWork& held;
  ~ReleaseAtEnd() { held.release(); }
};

// A work that says when it ran. The work owns the promise too: one that runs only after the test
// gave up waiting for it (and failed) sets no promise that is gone, so a failing test fails alone.
class RanSignal {
 public:
  std::function<void()> work() const {
    return [promise = promise_] { promise->set_value(); };
  }
  bool came() { return future_.wait_for(20s) == std::future_status::ready; }

 private:
  std::shared_ptr<std::promise<void>> promise_ = std::make_shared<std::promise<void>>();
  std::future<void> future_ = promise_->get_future();
};

// Waits until the runtime's blocking pool shows `ready`.
template <class Ready>
bool load_becomes(const TunnelRuntime& runtime, Ready ready) {
  for (auto waited = 0ms; waited < 20s; waited += 5ms) {
    if (ready(runtime.blocking_load())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Any number of applications stuck on a slow file system hold their part each, and the pool
// grows past them: another application's work, and the runtime's own, still run while they are
// held. Past its part a queue went only while none waited, within the room past the parts.
TEST(TunnelRuntimeBlocking, AnyNumberOfHeldQueuesLeaveTheOthersAThread) {
  HeldWork held;  // outlives the runtime's threads
  TunnelRuntime runtime(1, "velk-tunnel-test");
  ReleaseAtEnd release_at_end{held};
  const BlockingPoolLimits limits;
  constexpr int kQueues = 20;
  constexpr int kWorks = 5;
  for (int q = 0; q < kQueues; ++q) {
    auto queue = runtime.blocking_queue();
    for (int i = 0; i < kWorks; ++i) runtime.run_blocking(queue, [&held, q] { held.run(q); });
  }
  // Every work handed out has started, and the rest wait for room.
  ASSERT_TRUE(load_becomes(runtime, [](const auto& l) { return l.running + l.waiting == kQueues * kWorks; }));
  const auto load = runtime.blocking_load();
  ASSERT_TRUE(held.wait([&](const HeldWork& h) { return h.running == static_cast<int>(load.running); }));

  for (int round = 0; round < 3; ++round) {
    RanSignal other_ran;
    runtime.run_blocking(runtime.blocking_queue(), other_ran.work());
    EXPECT_TRUE(other_ran.came()) << "round " << round;
    RanSignal shared_ran;
    runtime.run_blocking(shared_ran.work());
    EXPECT_TRUE(shared_ran.came()) << "round " << round;
    std::lock_guard lock(held.mu);
    EXPECT_EQ(held.running, static_cast<int>(load.running)) << "the held works were still held";
  }

  std::size_t past_parts = 0;
  {
    std::lock_guard lock(held.mu);
    for (const auto& [queue, most] : held.most_of) {
      EXPECT_LE(most, static_cast<int>(limits.alone)) << "queue " << queue;
      past_parts += static_cast<std::size_t>(std::max(0, most - static_cast<int>(limits.part)));
    }
    EXPECT_EQ(held.most_of.size(), static_cast<std::size_t>(kQueues)) << "every queue had its part";
  }
  EXPECT_LE(past_parts, limits.alone - limits.part);
  held.release();
  ASSERT_TRUE(held.wait([](const HeldWork& h) { return h.done == kQueues * kWorks; }));
}

// A queue alone (a cold project) runs up to `alone` works at once; a queue that comes next gets its
// part at once, on new threads, while the first holds all it took.
TEST(TunnelRuntimeBlocking, AQueueAloneUsesMoreThanItsPartAndTheNextStillGetsItsPart) {
  HeldWork held;
  BlockingPoolLimits limits;
  limits.part = 2;
  limits.alone = 6;
  TunnelRuntime runtime(1, "velk-tunnel-test", limits);
  ReleaseAtEnd release_at_end{held};
  auto cold = runtime.blocking_queue();
  for (int i = 0; i < 20; ++i) runtime.run_blocking(cold, [&held] { held.run(0); });
  ASSERT_TRUE(held.wait([](const HeldWork& h) { return h.running == 6; }));
  EXPECT_EQ(runtime.blocking_load().waiting, 14u);

  auto next = runtime.blocking_queue();
  for (int i = 0; i < 5; ++i) runtime.run_blocking(next, [&held] { held.run(1); });
  ASSERT_TRUE(held.wait([](const HeldWork& h) { return h.running_in(1) == 2; }));
  // Handed out as each work was queued: the rest wait, the second queue's past its part too.
  const auto load = runtime.blocking_load();
  EXPECT_EQ(load.running, 8u);
  EXPECT_EQ(load.waiting, 17u);
  held.release();
  ASSERT_TRUE(held.wait([](const HeldWork& h) { return h.done == 25; }));
  std::lock_guard lock(held.mu);
  EXPECT_EQ(held.most_of.at(0), 6);
}

// Threads started for a burst end once idle; the kept ones stay.
TEST(TunnelRuntimeBlocking, IdleThreadsPastTheKeptOnesEnd) {
  HeldWork held;
  BlockingPoolLimits limits;
  limits.kept = 1;
  limits.idle = 50ms;
  TunnelRuntime runtime(1, "velk-tunnel-test", limits);
  ReleaseAtEnd release_at_end{held};
  for (int q = 0; q < 4; ++q) {
    auto queue = runtime.blocking_queue();
    for (int i = 0; i < 2; ++i) runtime.run_blocking(queue, [&held, q] { held.run(q); });
  }
  ASSERT_TRUE(held.wait([](const HeldWork& h) { return h.running == 8; }));
  EXPECT_GE(runtime.blocking_load().threads, 8u);
  held.release();
  ASSERT_TRUE(load_becomes(runtime, [](const auto& l) { return l.threads == 1; }));
  // The kept thread still runs what comes.
  RanSignal ran;
  runtime.run_blocking(runtime.blocking_queue(), ran.work());
  EXPECT_TRUE(ran.came());
}

// The queues with work waiting take the free threads in turn, each in its own order.
TEST(TunnelRuntimeBlocking, QueuesTakeTurnsAndKeepTheirOrder) {
  std::mutex mu;  // with the order, outlives the runtime's threads
  std::string order;
  TunnelRuntime runtime(1, "velk-tunnel-test", {.kept = 1, .part = 1, .alone = 1, .ceiling = 1});
  ASSERT_EQ(runtime.blocking_share(), 1u);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  auto a = runtime.blocking_queue();
  auto b = runtime.blocking_queue();
  runtime.run_blocking(a, [open] { open.wait(); });
  for (const char* name : {"a1", "a2", "a3"}) {
    runtime.run_blocking(a, [&mu, &order, name] {
      std::lock_guard lock(mu);
      order += name;
    });
  }
  for (const char* name : {"b1", "b2"}) {
    runtime.run_blocking(b, [&mu, &order, name] {
      std::lock_guard lock(mu);
      order += name;
    });
  }
  RanSignal last;
  runtime.run_blocking(a, last.work());
  gate.set_value();
  ASSERT_TRUE(last.came());
  std::lock_guard lock(mu);
  EXPECT_EQ(order, "b1a1b2a2a3");
}

// Every worker bears its name once the runtime is built, not only once it has run. Built from a
// thread that holds its one CPU until it waits, as its new threads do: they start there, behind
// it, and run only once it waits for them.
TEST(TunnelRuntimeWorkers, AreNamedWhenTheRuntimeIsBuilt) {
  constexpr std::size_t kWorkers = 8;
  const auto before = velk::testing::threads_named("velk-named-test");
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const int policy = ::sched_getscheduler(0);
  sched_param priority{};
  ASSERT_EQ(::sched_getparam(0, &priority), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(std::max(::sched_getcpu(), 0), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const sched_param first_in_first_out{.sched_priority = 1};
  if (::sched_setscheduler(0, SCHED_FIFO, &first_in_first_out) != 0) {
    ::sched_setaffinity(0, sizeof all, &all);
    GTEST_SKIP() << "no real-time scheduling here: " << std::strerror(errno);
  }
  std::optional<TunnelRuntime> runtime;
  runtime.emplace(kWorkers, "velk-named-test");
  const auto named = velk::testing::threads_named("velk-named-test");
  ::sched_setscheduler(0, policy, &priority);
  ::sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(named, before + kWorkers);
}

// A service of one context that says whether it still stands.
struct Standing : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit Standing(asio::execution_context& owner) : service(owner) {}
  ~Standing() override { *stands = false; }
  void shutdown() override {}
  std::shared_ptr<std::atomic<bool>> stands = std::make_shared<std::atomic<bool>>(true);
};

// Held by a pending handler: notes whether it went after the other context's services.
struct Witness {
  std::shared_ptr<std::atomic<bool>> stands;
  std::shared_ptr<std::atomic<bool>> outlived;
  Witness(std::shared_ptr<std::atomic<bool>> s, std::shared_ptr<std::atomic<bool>> o)
      : stands(std::move(s)), outlived(std::move(o)) {}
  Witness(Witness&& other) noexcept = default;
  ~Witness() {
    if (stands && !*stands) *outlived = true;
  }
};

// A runtime goes with work still pending on one worker that holds what belongs to another's
// context (an accept into another worker, as the local server's), whichever of the two goes
// first: nothing pending outlives a context it holds a part of. A socket that did is a use after
// free, which the sanitizer builds report; the witness shows it in any build.
TEST(TunnelRuntimeTeardown, WorkPendingAcrossWorkersGoesBeforeAnyContext) {
  for (const bool acceptor_on_first : {true, false}) {
    SCOPED_TRACE(acceptor_on_first ? "accepting on the first worker" : "accepting on the second worker");
    const auto outlived = std::make_shared<std::atomic<bool>>(false);
    {
      TunnelRuntime runtime(2, "velk-tunnel-test");
      auto& first = runtime.next_context();
      auto& second = runtime.next_context();
      ASSERT_NE(&first, &second);
      auto& accepting = acceptor_on_first ? first : second;
      auto& receiving = acceptor_on_first ? second : first;
      const auto stands = asio::use_service<Standing>(receiving).stands;
      auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
          accepting, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      auto timer = std::make_shared<asio::steady_timer>(accepting, 1h);
      std::promise<void> armed;
      asio::post(accepting, [&] {
        acceptor->async_accept(receiving.get_executor(),
                               [acceptor, w = Witness(stands, outlived)](auto, auto) {});
        timer->async_wait([timer, w = Witness(stands, outlived)](auto) {});
        armed.set_value();
      });
      armed.get_future().wait();
      acceptor.reset();
      timer.reset();
    }
    EXPECT_FALSE(*outlived) << "pending work outlived the other worker's context";
  }
}

}  // namespace
}  // namespace velk::tunnel
