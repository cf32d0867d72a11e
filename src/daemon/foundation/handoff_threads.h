#pragma once
// Work that may wait on a file system or a peer for as long as that one likes, each run on a thread
// of the set, so that whoever hands it over waits for it only as long as it chooses. A set runs at
// most a fixed number at once: work that never ends holds that many threads, and no more. A thread
// whose work ended waits for the next one and lives as long as the set, so handing work over to
// an idle set starts no thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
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
  // Idle threads end at once, busy ones when their work does.
  ~HandoffThreads();
  HandoffThreads(const HandoffThreads&) = delete;
  HandoffThreads& operator=(const HandoffThreads&) = delete;

  // Starts `work` on an idle thread of the set, or on a new one, once fewer than the set's number
  // run, waiting for that up to `deadline`. None when none was free by then or no thread could be
  // started: `work` is then dropped unrun. Whatever `work` uses must be its own (it may outlive its
  // caller's wait).
  std::shared_ptr<Handoff> start_by(WaitClock::time_point deadline, std::function<void()> work);

  // Works running now.
  std::size_t running() const;
  // Threads of the set alive now, idle ones included.
  std::size_t threads() const;

 private:
  struct Item {
    std::function<void()> work;
    std::shared_ptr<Handoff> handoff;
  };
  struct Shared {
    Shared(std::size_t n, std::string thread_name) : threads(n), name(std::move(thread_name)) {}
    const std::size_t threads;
    const std::string name;
    mutable std::mutex mu;
    std::condition_variable freed_cv;  // a work ended
    std::condition_variable work_cv;   // work for an idle thread, or the set is closing
    std::size_t running = 0;           // works handed over and not ended
    std::size_t idle = 0;              // threads waiting for work that none was promised to
    std::size_t alive = 0;
    std::deque<Item> queue;            // works promised to idle threads
    bool closing = false;
  };
  static void serve(std::shared_ptr<Shared> shared, Item item);
  std::shared_ptr<Shared> shared_;
};

}  // namespace velk::daemon::foundation
