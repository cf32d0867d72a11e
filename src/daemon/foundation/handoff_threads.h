#pragma once
// Work that may wait on a file system or a peer for as long as that one likes, each run on a thread
// of its own, so that whoever hands it over waits for it only as long as it chooses. A set runs at
// most a fixed number at once: work that never ends holds that many threads, and no more.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/foundation/clock.h"

namespace velk::daemon::foundation {

class HandoffThreads {
 public:
  // One work handed over; shared by its thread and whoever waits for it.
  class Handoff {
   public:
    // True once the work has ended; false when `deadline` passed first.
    bool wait_until(WaitClock::time_point deadline);

   private:
    friend class HandoffThreads;
    std::mutex mu_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
  };

  // At most `threads` works at once, their threads named `thread_name`.
  HandoffThreads(std::size_t threads, std::string thread_name);

  // Starts `work` on a thread of its own once fewer than the set's number run, waiting for that up
  // to `deadline`. None when none was free by then or no thread could be started: `work` is then
  // dropped unrun. Whatever `work` uses must be its own (it may outlive its caller's wait).
  std::shared_ptr<Handoff> start_by(WaitClock::time_point deadline, std::function<void()> work);

  // Works running now.
  std::size_t running() const;

 private:
  struct Shared {
    Shared(std::size_t n, std::string thread_name) : threads(n), name(std::move(thread_name)) {}
    const std::size_t threads;
    const std::string name;
    mutable std::mutex mu;
    std::condition_variable freed_cv;
    std::size_t running = 0;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace velk::daemon::foundation
