#pragma once
// A fake of the agent runtime's local run API: an HTTP server on 127.0.0.1 in its own thread.
// POST "/v1/runs" answers from a queue (by default 200 with run ids "r1", "r2", ...); GET
// "/v1/runs/{id}/events" plays the run's script of raw lines, pauses and waits as a chunked
// event stream; POST ".../approval" and ".../stop" answer a scripted status. Every request is
// recorded; unknown run ids get 404.
//
//   FakeAgent agent;
//   agent.script_run("r1", {FakeAgentStep::event(R"({"event":"message.delta","delta":"Hi"})"),
//                           FakeAgentStep::event(R"({"event":"run.completed"})")});
//   ... point the driver at agent.base_url() ...
//   EXPECT_EQ(agent.requests_on("POST", "/v1/runs").size(), 1u);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::testing {

struct FakeAgentStep {
  enum class Kind {
    Bytes,            // send `bytes` as they are
    Pause,            // wait `delay`
    WaitForApproval,  // wait until one more POST ".../approval" has come for this run
    Hold,             // send nothing more until a stop comes or the client goes away
    Call,             // run `call` on the server's thread (to change files mid-run, say)
  };
  Kind kind = Kind::Bytes;
  std::string bytes;
  std::size_t times = 1;  // Bytes: sent this many times over
  std::chrono::milliseconds delay{0};
  std::function<void()> call;

  static FakeAgentStep raw(std::string bytes);
  static FakeAgentStep repeated(std::string bytes, std::size_t times);  // a long stream, held once
  static FakeAgentStep event(std::string_view json);  // "data: {json}\n\n"
  static FakeAgentStep delta(std::string_view text);  // a "message.delta" event
  static FakeAgentStep completed(std::optional<std::string> output = std::nullopt);
  static FakeAgentStep pause(std::chrono::milliseconds delay);
  static FakeAgentStep wait_for_approval();
  static FakeAgentStep hold();
  static FakeAgentStep callback(std::function<void()> call);
};

struct FakeAgentRun {
  std::vector<FakeAgentStep> steps;  // the stream closes after the last one
  std::vector<std::string> after_stop;  // raw lines sent once a stop has come, then the stream closes
  int events_status = 200;  // another status answers the events request with no stream
  int approval_status = 200;
  int stop_status = 200;

  // `count` deltas of `bytes` characters each, sent without pause, then "run.completed".
  static FakeAgentRun generated(std::size_t count, std::size_t bytes);
};

struct FakeAgentAnswer {
  int status = 200;
  std::string body;
};

struct FakeAgentRequest {
  std::string method;
  std::string target;  // as received
  std::string run_id;  // the percent-decoded run segment; empty for POST "/v1/runs"
  std::string action;  // "events", "approval", "stop"; empty for POST "/v1/runs"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order (values trimmed)
  std::string raw_head;  // request line and headers exactly as received
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first one
};

class FakeAgent {
 public:
  explicit FakeAgent(std::uint16_t port = 0);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // The next POST "/v1/runs" gets this answer (queued in order); without one, 200 and the next
  // "r{n}", which becomes a known run.
  void script_start(FakeAgentAnswer answer);
  // The run's script; makes the id known.
  void script_run(const std::string& run_id, FakeAgentRun run);
  // The script of every started run that has none of its own.
  void set_default_run(FakeAgentRun run);

  void on_request(std::function<void(const FakeAgentRequest&)> observer);  // called as each one arrives
  std::vector<FakeAgentRequest> requests() const;
  // Requests with this method whose action is `action` ("" for POST "/v1/runs").
  std::vector<FakeAgentRequest> requests_on(std::string_view method, std::string_view action) const;
  // Event streams of the run whose client went away before the stream ended, and a wait for them.
  std::size_t disconnects(const std::string& run_id) const;
  bool wait_for_disconnects(const std::string& run_id, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
