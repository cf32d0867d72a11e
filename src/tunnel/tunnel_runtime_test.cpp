#include "tunnel/tunnel_runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;

// Work that holds its blocking thread until released, counting how many of it run at once.
struct HeldWork {
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  int running = 0;
  int most = 0;
  int done = 0;

  void run() {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    --running;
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
};

// One application's work that waits (a slow file system, a huge folder) holds at most half the
// blocking threads; another application's work, and the runtime's own, pass it at once.
TEST(TunnelRuntimeBlocking, OneQueueHoldsAtMostHalfTheThreadsAndTheOthersPassIt) {
  HeldWork warm, held;  // outlive the runtime's threads
  TunnelRuntime runtime(1, "velk-tunnel-test", 4);
  ASSERT_EQ(runtime.blocking_share(), 2u);
  // Every thread has run once and gone back to waiting, so each must be woken for new work.
  for (int i = 0; i < 4; ++i) runtime.run_blocking(runtime.blocking_queue(), [&warm] { warm.run(); });
  ASSERT_TRUE(warm.wait([](const HeldWork& h) { return h.running == 4; }));
  warm.release();
  ASSERT_TRUE(warm.wait([](const HeldWork& h) { return h.done == 4; }));
  auto slow = runtime.blocking_queue();
  for (int i = 0; i < 6; ++i) runtime.run_blocking(slow, [&held] { held.run(); });
  ASSERT_TRUE(held.wait([](const HeldWork& h) { return h.running == 2; }));

  // Each queued while the slow queue waits for room: the free threads must hear of it.
  for (int round = 0; round < 3; ++round) {
    std::promise<void> other_ran;
    auto other = runtime.blocking_queue();
    runtime.run_blocking(other, [&other_ran] { other_ran.set_value(); });
    EXPECT_EQ(other_ran.get_future().wait_for(5s), std::future_status::ready) << "round " << round;
    std::promise<void> shared_ran;
    runtime.run_blocking([&shared_ran] { shared_ran.set_value(); });
    EXPECT_EQ(shared_ran.get_future().wait_for(5s), std::future_status::ready) << "round " << round;
  }

  held.release();
  ASSERT_TRUE(held.wait([](const HeldWork& h) { return h.done == 6; }));
  EXPECT_EQ(held.most, 2);
}

// The queues with work waiting take the free threads in turn, each in its own order.
TEST(TunnelRuntimeBlocking, QueuesTakeTurnsAndKeepTheirOrder) {
  TunnelRuntime runtime(1, "velk-tunnel-test", 1);
  ASSERT_EQ(runtime.blocking_share(), 1u);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::mutex mu;
  std::string order;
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
  std::promise<void> last;
  runtime.run_blocking(a, [&last] { last.set_value(); });
  gate.set_value();
  ASSERT_EQ(last.get_future().wait_for(20s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, "b1a1b2a2a3");
}

}  // namespace
}  // namespace velk::tunnel
