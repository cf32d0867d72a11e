#pragma once
// Internal to the run driver: the state of one call, shared by the stream frame
// (api_run_driver.cpp) and the approval, interrupt and steer steps (api_run_interventions.cpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "daemon/foundation/http_client.h"
#include "daemon/gateway/api_run_driver.h"
#include "daemon/gateway/ondrel_run_event.h"
#include "daemon/gateway/sse_line_reader.h"

namespace velk::daemon::gateway::detail {

// Where a step leaves the stream loop: reading on, subscribing to a new run, or returning.
struct KeepReading {};
struct Resubscribe {};
using Step = std::variant<KeepReading, Resubscribe, foundation::Result<OndrelApiRunOutcome>>;

// A step's failure as the run's result.
inline foundation::Result<OndrelApiRunOutcome> returned(foundation::DaemonError error) {
  return std::unexpected(std::move(error));
}

class ApiRun {
 public:
  ApiRun(const OndrelApiServer& server, const CloudGatewayTurn& turn, const OndrelApiRunArgs& args, ApiRunCloud cloud,
         std::uint64_t& streamed_chunks, bool& approval_in_progress, const ApiRunTimings& timings);

  foundation::Result<OndrelApiRunOutcome> run();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The frame.
  foundation::Status start_or_resume();
  foundation::Status subscribe();
  Step stream_loop();
  Step handle_line(const std::string& line);
  Step on_delta(const OndrelRunEvent& event);
  Step on_completed(const OndrelRunEvent& event);
  Step on_failed(const OndrelRunEvent& event);
  Step idle_end();
  Step stream_end();
  foundation::Status flush_api_run_chunk(bool is_final);
  void drop_stream();
  OndrelApiRunOutcome outcome(std::optional<std::string> pending_approval_run_id = std::nullopt) const;

  // Approvals, interrupt and steer.
  bool cached_approval_is_for_this_run() const;
  foundation::Status post_cached_approval();
  Step poll_signals();
  Step on_completed_steer_check();  // KeepReading when the run may complete
  std::optional<GatewayTurnSignalsResponse> fetch_signals();
  Step on_approval_request(const OndrelRunEvent& event);
  Step interrupt();
  Step steer_restart(const std::string& steer_text);

  const OndrelApiServer server_;  // base_url without trailing "/"
  const CloudGatewayTurn& turn_;
  const OndrelApiRunArgs& args_;
  ApiRunCloud cloud_;
  std::uint64_t& streamed_chunks_;
  bool& approval_in_progress_;
  const ApiRunTimings& timings_;

  common::json::Value body_;
  std::string run_id_;
  std::string final_text_;
  std::string pending_;  // streamed but not yet posted
  std::int32_t sequence_ = 0;
  bool resumed_ = false;     // step 2 took the turn's run instead of starting one
  bool fell_back_ = false;   // the first subscription failed and a fresh run replaced it
  bool restarted_ = false;   // a steer signal replaced the run
  std::optional<foundation::HttpStream> stream_;
  std::optional<SseLineReader> reader_;
  SteadyTime idle_deadline_{};
  std::optional<SteadyTime> last_poll_;
};

// Characters (not bytes) of a UTF-8 text, for the log fields.
std::size_t char_count(std::string_view text);

// Cut to `max_chars` characters, then redacted when it looks like a secret.
std::string log_detail(std::string_view text, std::size_t max_chars);

}  // namespace velk::daemon::gateway::detail
