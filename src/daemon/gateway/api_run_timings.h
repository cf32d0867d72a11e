#pragma once
// The waits and time limits of an agent API run and its cloud polls. Not a setting: the
// defaults are the system's, and tests shrink them.

#include <chrono>

namespace velk::daemon::gateway {

struct ApiRunTimings {
  std::chrono::milliseconds connect_limit{30'000};   // each connection to the agent API
  std::chrono::milliseconds request_limit{300'000};  // starting a run, answering an approval
  std::chrono::milliseconds stream_limit{300'000};   // the events request, counted from the GET
  std::chrono::milliseconds stop_limit{30'000};
  std::chrono::milliseconds idle_end{300'000};       // after the last whole line
  std::chrono::milliseconds approval_wait{300'000};
  std::chrono::milliseconds approval_poll{750};
  std::chrono::milliseconds signals_spacing{2'000};
  std::chrono::milliseconds drain{5'000};            // reading on after a stop
  std::chrono::milliseconds read_pause{100};         // after a timed-out read
};

}  // namespace velk::daemon::gateway
