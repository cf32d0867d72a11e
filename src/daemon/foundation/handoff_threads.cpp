#include "daemon/foundation/handoff_threads.h"

#include <system_error>
#include <thread>

#include "daemon/foundation/thread_name.h"

namespace velk::daemon::foundation {

bool HandoffThreads::Handoff::wait_until(WaitClock::time_point deadline) {
  std::unique_lock lock(mu_);
  return ended_cv_.wait_until(lock, deadline, [this] { return ended_; });
}

HandoffThreads::HandoffThreads(std::size_t threads, std::string thread_name)
    : shared_(std::make_shared<Shared>(threads == 0 ? 1 : threads, std::move(thread_name))) {}

std::shared_ptr<HandoffThreads::Handoff> HandoffThreads::start_by(WaitClock::time_point deadline,
                                                                  std::function<void()> work) {
  {
    std::unique_lock lock(shared_->mu);
    if (!shared_->freed_cv.wait_until(lock, deadline, [&] { return shared_->running < shared_->threads; })) {
      return nullptr;
    }
    ++shared_->running;
  }
  auto handoff = std::make_shared<Handoff>();
  try {
    // Detached: a work held by a file system ends when that one answers, or with the process.
    std::thread([shared = shared_, handoff, work = std::move(work)] {
      set_current_thread_name(shared->name);
      try {
        work();
      } catch (...) {
        // The work reports its own outcome; a throw only ends it.
      }
      // The thread is free before its work is seen to end: whoever saw that may start the next at once.
      {
        std::lock_guard lock(shared->mu);
        --shared->running;
      }
      shared->freed_cv.notify_one();
      {
        std::lock_guard lock(handoff->mu_);
        handoff->ended_ = true;
      }
      handoff->ended_cv_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(shared_->mu);
      --shared_->running;
    }
    shared_->freed_cv.notify_one();
    return nullptr;
  }
  return handoff;
}

std::size_t HandoffThreads::running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

}  // namespace velk::daemon::foundation
