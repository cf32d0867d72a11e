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

HandoffThreads::~HandoffThreads() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
  }
  shared_->work_cv.notify_all();
}

void HandoffThreads::serve(std::shared_ptr<Shared> shared, Item item) {
  set_current_thread_name(shared->name);
  while (true) {
    try {
      item.work();
    } catch (...) {
      // The work reports its own outcome; a throw only ends it.
    }
    item.work = nullptr;  // what it held goes before it is seen to end
    // The thread is free before its work is seen to end: whoever saw that may start the next at once.
    {
      std::lock_guard lock(shared->mu);
      --shared->running;
      ++shared->idle;
    }
    shared->freed_cv.notify_one();
    {
      std::lock_guard lock(item.handoff->mu_);
      item.handoff->ended_ = true;
    }
    item.handoff->ended_cv_.notify_all();
    item.handoff.reset();

    std::unique_lock lock(shared->mu);
    shared->work_cv.wait(lock, [&] { return !shared->queue.empty() || shared->closing; });
    if (shared->queue.empty()) {
      --shared->idle;
      --shared->alive;
      return;
    }
    item = std::move(shared->queue.front());
    shared->queue.pop_front();
  }
}

std::shared_ptr<HandoffThreads::Handoff> HandoffThreads::start_by(WaitClock::time_point deadline,
                                                                  std::function<void()> work) {
  Item item{std::move(work), std::make_shared<Handoff>()};
  auto handoff = item.handoff;
  {
    std::unique_lock lock(shared_->mu);
    if (!shared_->freed_cv.wait_until(lock, deadline, [&] { return shared_->running < shared_->threads; })) {
      return nullptr;
    }
    ++shared_->running;
    if (shared_->idle > 0) {
      --shared_->idle;
      shared_->queue.push_back(std::move(item));
      shared_->work_cv.notify_one();
      return handoff;
    }
    ++shared_->alive;
  }
  try {
    // Detached: a work held by a file system ends when that one answers, or with the process.
    std::thread(serve, shared_, std::move(item)).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(shared_->mu);
      --shared_->running;
      --shared_->alive;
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

std::size_t HandoffThreads::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->alive;
}

}  // namespace velk::daemon::foundation
