// fake-agent: the fake agent runtime's run API as a program, for trying the daemon by hand and
// for benchmarks.
//   fake-agent [--port N] [--deltas N] [--delta-bytes B] [--quiet]
// Every started run streams N deltas of B bytes without pause (defaults 3 and 5), then
// "run.completed". Prints its base URL, then one line per request unless --quiet, until stopped.

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "testing/fake_agent.h"
#include "testing/stop_signals.h"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::size_t deltas = 3;
  std::size_t delta_bytes = 5;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--deltas" && has_value) {
      deltas = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--delta-bytes" && has_value) {
      delta_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      std::cerr << "usage: fake-agent [--port N] [--deltas N] [--delta-bytes B] [--quiet]\n";
      return 2;
    }
  }

  velk::testing::StopSignals stop;  // before the server threads start

  velk::testing::FakeAgent agent(port);
  agent.set_default_run(velk::testing::FakeAgentRun::generated(deltas, delta_bytes));
  std::cout << "fake agent listening on " << agent.base_url() << std::endl;
  if (!quiet) {
    agent.on_request([](const velk::testing::FakeAgentRequest& r) { std::cout << r.method << ' ' << r.target << std::endl; });
  }

  stop.wait();
  return 0;
}
