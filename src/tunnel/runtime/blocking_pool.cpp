// The runtime's pool of blocking threads: each application's queue runs at most its part of works
// at once while another waits; the pool grows while every thread is busy and work waits, up to its
// ceiling, and a thread idle past its wait ends while more than the kept ones are left.
#include <algorithm>
#include <system_error>

#include "daemon/foundation/log.h"
#include "daemon/foundation/thread_name.h"
#include "tunnel/runtime/runtime_impl.h"

namespace velk::tunnel {

namespace log = daemon::foundation::log;

namespace runtime_parts {
constinit thread_local const void* current_blocking_pool = nullptr;
}  // namespace runtime_parts

std::optional<TunnelRuntime::Impl::Task> TunnelRuntime::Impl::take_next() {
  auto pick = std::find_if(waiting.begin(), waiting.end(), [&](const auto& q) { return q->running < limits.part; });
  if (pick == waiting.end() && past_part < limits.alone - limits.part) {
    pick = std::find_if(waiting.begin(), waiting.end(), [&](const auto& q) { return q->running < limits.alone; });
  }
  if (pick == waiting.end()) return std::nullopt;
  auto queue = std::move(*pick);
  waiting.erase(pick);
  Task task{queue, std::move(queue->waiting.front())};
  queue->waiting.pop_front();
  if (queue->running++ >= limits.part) ++past_part;
  ++running;
  // Its next work waits for the other queues' turns first.
  if (queue->waiting.empty()) {
    queue->listed = false;
  } else {
    waiting.push_back(std::move(queue));
  }
  return task;
}

void TunnelRuntime::Impl::finish(Task& task) {
  if (--task.queue->running >= limits.part) --past_part;
  --running;
  // A queue whose work just ran goes behind those that waited meanwhile.
  if (const auto at = std::find(waiting.begin(), waiting.end(), task.queue); at != waiting.end()) {
    waiting.erase(at);
    waiting.push_back(task.queue);
  }
}

void TunnelRuntime::Impl::dispatch(Handoffs& handoffs, bool may_start) {
  while (!blocking_stopped && (!idle.empty() || (may_start && threads < limits.ceiling))) {
    auto task = take_next();
    if (!task) return;
    if (idle.empty()) {
      ++threads;
      handoffs.start.push_back(std::move(*task));
      continue;
    }
    auto thread = std::move(idle.back());
    idle.pop_back();
    thread->task = std::move(task);
    handoffs.wake.push_back(std::move(thread));
  }
}

void TunnelRuntime::Impl::put_back(Task& task) {
  finish(task);
  task.queue->waiting.push_front(std::move(task.work));
  if (!task.queue->listed) {
    task.queue->listed = true;
    waiting.push_front(task.queue);
  }
}

void TunnelRuntime::Impl::carry_out(Handoffs& handoffs) {
  for (const auto& thread : handoffs.wake) thread->post();
  std::size_t started = 0;
  for (; started < handoffs.start.size(); ++started) {
    // The thread shares the task rather than taking it: a start that throws leaves it whole.
    auto task = std::make_shared<std::optional<Task>>(std::move(handoffs.start[started]));
    try {
      start_thread([this, task] { run_blocking_thread(std::move(*task)); });
    } catch (const std::system_error&) {
      handoffs.start[started] = std::move(**task);
      break;
    }
  }
  if (started == handoffs.start.size()) return;
  // No thread to be had now, and the rest would fare no better: their works go back, the last
  // first, so that each queue keeps its order.
  Handoffs again;
  {
    std::lock_guard lock(blocking_mu);
    for (std::size_t i = handoffs.start.size(); i-- > started;) {
      --threads;
      put_back(handoffs.start[i]);
    }
    gone.notify_all();
    dispatch(again, false);
  }
  for (const auto& thread : again.wake) thread->post();
}

void TunnelRuntime::Impl::run_blocking_thread(std::optional<Task> task) {
  daemon::foundation::set_current_thread_name("velk-tunnel-blk");
  current_blocking_pool = this;
  const auto self = std::make_shared<Idle>();
  std::unique_lock lock(blocking_mu);
  for (;;) {
    if (task) {
      lock.unlock();
      try {
        task->work();
      } catch (...) {
        log::event(log::Level::Error, kRuntimeTarget, "tunnel blocking work ended abnormally",
                   {{"error", thrown_text()}});
      }
      task->work = nullptr;  // what it held goes before its place is given back
      lock.lock();
      finish(*task);
      task.reset();
    }
    if (blocking_stopped) break;
    // The place this work held goes to the next in turn.
    task = take_next();
    if (task) continue;
    idle.push_back(self);
    lock.unlock();
    const bool posted = self->wait_for(limits.idle);
    lock.lock();
    if (self->task) {
      task = std::move(self->task);
      self->task.reset();
      if (!posted) {
        // Handed work as the wait ran out: its post is on the way, and is taken now so that it
        // does not end a later wait early.
        lock.unlock();
        self->wait();
        lock.lock();
      }
      continue;
    }
    // Not handed work: the runtime stops, or the wait ran out.
    if (const auto at = std::find(idle.begin(), idle.end(), self); at != idle.end()) idle.erase(at);
    if (blocking_stopped || (!posted && threads > limits.kept)) break;
  }
  --threads;
  gone.notify_all();
}

void TunnelRuntime::run_blocking(std::function<void()> work) { run_blocking(impl_->shared_queue, std::move(work)); }

std::shared_ptr<TunnelRuntime::BlockingQueue> TunnelRuntime::blocking_queue() {
  return std::make_shared<BlockingQueue>();
}

void TunnelRuntime::run_blocking(const std::shared_ptr<BlockingQueue>& queue, std::function<void()> work) {
  Impl::Handoffs handoffs;
  {
    std::lock_guard lock(impl_->blocking_mu);
    if (impl_->blocking_stopped) return;
    queue->waiting.push_back(std::move(work));
    ++impl_->handed;
    if (!queue->listed) {
      queue->listed = true;
      impl_->waiting.push_back(queue);
    }
    impl_->dispatch(handoffs);
  }
  if (!handoffs.empty()) impl_->carry_out(handoffs);
}

std::size_t TunnelRuntime::blocking_share() const { return impl_->limits.part; }

TunnelRuntime::BlockingLoad TunnelRuntime::blocking_load() const {
  std::lock_guard lock(impl_->blocking_mu);
  BlockingLoad load{impl_->threads, impl_->running, 0, impl_->handed};
  for (const auto& queue : impl_->waiting) load.waiting += queue->waiting.size();
  return load;
}

}  // namespace velk::tunnel
