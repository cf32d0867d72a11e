#pragma once
// The remote jobs, claimed, run and reported one at a time on a loop of their own, apart from the
// tick: a job that a peer or a mount holds holds only the jobs after it, never the tick's health,
// sync and telemetry, nor the turns, the bridges or the re-publishing.

#include <memory>

#include "daemon/core/subsystems.h"
#include "daemon/core/task_executor.h"

namespace velk::daemon::core {

class JobLoop {
 public:
  JobLoop(foundation::RuntimeDaemonConfig config, Subsystems subsystems, TaskExecutor& executor);

  // After a sync with an outcome: the loop claims jobs until none is left (or a pass fails), each
  // pass with the latest snapshot handed over. Starts the loop on the blocking pool when it is not
  // running, and returns at once; a loop running now claims again before it ends. When the pool
  // can start no thread, the jobs wait for a later call.
  void wake(RuntimeHealthSnapshot snapshot);

  // True from a wake until the loop has ended its passes.
  bool running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velk::daemon::core
