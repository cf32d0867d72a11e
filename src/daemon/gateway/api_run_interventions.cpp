// The run driver's steps for the two parties that can intervene while a run streams: the agent
// asking for permission, and the cloud user interrupting or steering the turn.
#include <fmt/format.h>

#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/gateway/api_run.h"
#include "daemon/gateway/turn_claim.h"
#include "daemon/outbox/outbox.h"
#include "daemon/reports/turn_reports.h"

namespace velk::daemon::gateway {

using reports::complete_gateway_turn;
using reports::CompleteGatewayTurnRequest;
using reports::put_gateway_turn_ondrel_run_id;

namespace log = foundation::log;

foundation::Status update_gateway_turn_ondrel_run_id(const foundation::CloudSyncConfig& config,
                                                     cloud::CloudBridgeState& state, std::string_view device_id,
                                                     std::string_view turn_id, std::string_view run_id) {
  return cloud::device_authenticated_cloud_call(config, state, [&](const std::string& credential) {
    return put_gateway_turn_ondrel_run_id(config, device_id, turn_id, run_id, credential);
  });
}

namespace detail {
namespace {

constexpr std::string_view kDefaultApprovalReason = "Ondrel needs your permission to proceed";

bool steer_text_given(const GatewayTurnSignalsResponse& signals) {
  return signals.steer_content && !foundation::trim_whitespace(*signals.steer_content).empty() &&
         !signals.approval_pending;
}

}  // namespace

// The cached answer belongs to the run that asked for it: the turn's own run, resumed and
// subscribed as it was. A fresh run, or a new run of a turn without a run id, asks again.
bool ApiRun::cached_approval_is_for_this_run() const { return resumed_ && !fell_back_ && !restarted_; }

foundation::Status ApiRun::post_cached_approval() {
  if (auto posted = post_ondrel_run_approval(server_, run_id_, *args_.approval_choice, timings_); !posted) {
    return posted;
  }
  log::info("Posted cached Ondrel approval decision before resuming SSE events",
            {{"turn_id", turn_.id}, {"ondrel_run_id", run_id_}, {"approval_choice", *args_.approval_choice}});
  return {};
}

std::optional<GatewayTurnSignalsResponse> ApiRun::fetch_signals() {
  auto signals = cloud::device_authenticated_cloud_call(cloud_.config, cloud_.state, [&](const std::string& credential) {
    return fetch_gateway_turn_signals(cloud_.config, cloud_.device_id, turn_.id, credential);
  });
  if (!signals) return std::nullopt;  // a failed poll changes nothing
  return std::move(*signals);
}

Step ApiRun::poll_signals() {
  const auto now = foundation::current_clock().steady_now();
  if (last_poll_ && now - *last_poll_ < timings_.signals_spacing) return KeepReading{};
  last_poll_ = now;
  const auto signals = fetch_signals();
  if (!signals) return KeepReading{};
  if (signals->interrupt_requested && !signals->approval_pending) return interrupt();
  if (steer_text_given(*signals)) {
    log::info("Steer signal received; closing current SSE stream and starting new run",
              {{"turn_id", turn_.id},
               {"ondrel_run_id", run_id_},
               {"steer_content_chars", std::to_string(char_count(*signals->steer_content))}});
    return steer_restart(*signals->steer_content);
  }
  return KeepReading{};
}

Step ApiRun::on_completed_steer_check() {
  const auto signals = fetch_signals();
  if (!signals || !steer_text_given(*signals)) return KeepReading{};
  log::info("Steer signal detected on run.completed; starting new run with steer content instead of completing",
            {{"turn_id", turn_.id},
             {"ondrel_run_id", run_id_},
             {"steer_content_chars", std::to_string(char_count(*signals->steer_content))}});
  return steer_restart(*signals->steer_content);
}

Step ApiRun::on_approval_request(const OndrelRunEvent& event) {
  approval_in_progress_ = true;
  if (auto flushed = flush_api_run_chunk(false); !flushed) return returned(std::move(flushed.error()));
  const std::string reason = event.text("reason").value_or(std::string(kDefaultApprovalReason));
  const CompleteGatewayTurnRequest request{fmt::format("Ondrel is waiting for permission. Run ID: {}", run_id_),
                                           true,
                                           {},
                                           run_id_,
                                           reason,
                                           event.texts("choices")};
  auto posted = cloud::device_authenticated_cloud_call(cloud_.config, cloud_.state, [&](const std::string& credential) {
    return complete_gateway_turn(cloud_.config, cloud_.device_id, turn_.id, request, credential);
  });
  if (!posted) {
    const std::string error = posted.error().to_string();
    log::warn("Failed to persist Ondrel approval-request state; queueing retry",
              {{"turn_id", turn_.id}, {"ondrel_run_id", run_id_}, {"detail", log_detail(error, 100)}});
    auto queued = outbox::queue_cloud_outbox_entry(
        cloud_.config.outbox_path,
        outbox::outbox_entry::GatewayTurnComplete{foundation::now_unix_seconds(), cloud_.device_id, turn_.id, request},
        cloud_.config.max_history_entries);
    if (!queued) return returned(std::move(queued.error()));
    const cloud::CloudBridgeState loaded = cloud_.state;
    cloud_.state.last_error =
        log_detail(fmt::format("Gateway turn approval-request state queued for retry: {}", error), 200);
    auto saved = cloud::save_cloud_bridge_state_changes(cloud_.config.bridge_state_path, loaded, cloud_.state);
    if (!saved) return returned(std::move(saved.error()));
    cloud_.state = std::move(*saved);
    return outcome(run_id_);
  }

  auto answer = wait_for_gateway_turn_approval_response(cloud_.config, cloud_.device_id, turn_.id, run_id_,
                                                        cloud_.state, timings_);
  if (!answer) return returned(std::move(answer.error()));
  if (!*answer) {
    log::info("Ondrel run is still waiting on an approval response", {{"turn_id", turn_.id}, {"ondrel_run_id", run_id_}});
    return outcome(run_id_);
  }
  const CloudGatewayTurn& claimed = (*answer)->turn;
  if (!claimed.approval_choice || foundation::trim_whitespace(*claimed.approval_choice).empty()) {
    return returned(
        foundation::DaemonError::message(fmt::format("Gateway turn '{}' resumed without an approval choice.", claimed.id)));
  }
  if (auto relayed = post_ondrel_run_approval(server_, run_id_, *claimed.approval_choice, timings_); !relayed) {
    return returned(std::move(relayed.error()));
  }
  log::info("Posted Ondrel approval response and continued the live run", {{"turn_id", turn_.id},
                                                                            {"ondrel_run_id", run_id_},
                                                                            {"approval_choice", *claimed.approval_choice},
                                                                            {"prompt", reason}});
  return KeepReading{};
}

Step ApiRun::interrupt() {
  log::info("Interrupt signal received from cloud; calling Ondrel run stop",
            {{"turn_id", turn_.id}, {"ondrel_run_id", run_id_}});
  if (auto stopped = stop_ondrel_run(server_, run_id_, timings_); !stopped) {
    log::warn("Failed to POST Ondrel run stop; completing turn as cancelled anyway",
              {{"turn_id", turn_.id}, {"detail", log_detail(stopped.error().to_string(), 200)}});
  }
  auto& clock = foundation::current_clock();
  const auto deadline = clock.steady_now() + timings_.drain;
  std::string line;
  while (clock.steady_now() < deadline) {
    const SseRead read = reader_->read_line(line);
    if (read.status == SseRead::Status::TimedOut) {
      clock.sleep_for(timings_.read_pause);
      continue;
    }
    if (read.status != SseRead::Status::Line) break;
    const auto event = parse_ondrel_run_event(line);
    if (!event) continue;
    if (event->kind == "run.completed" || event->kind == "run.failed") break;
    if (const auto delta = ondrel_run_delta(*event)) {
      final_text_ += *delta;
      pending_ += *delta;
    }
  }
  if (auto flushed = flush_api_run_chunk(true); !flushed) return returned(std::move(flushed.error()));
  log::info("Gateway turn interrupted; returning partial output for cancelled completion",
            {{"turn_id", turn_.id},
             {"ondrel_run_id", run_id_},
             {"response_chars", std::to_string(char_count(final_text_))}});
  return outcome();
}

Step ApiRun::steer_restart(const std::string& steer_text) {
  auto started = start_ondrel_run(server_, ondrel_steer_run_body(steer_text, args_), timings_);
  if (!started) {
    log::warn("Steer close+restart failed to start new run; completing as failed",
              {{"turn_id", turn_.id}, {"detail", log_detail(started.error().to_string(), 200)}});
    if (auto flushed = flush_api_run_chunk(true); !flushed) return returned(std::move(flushed.error()));
    return returned(std::move(started.error()));
  }
  run_id_ = std::move(*started);
  if (auto updated = update_gateway_turn_ondrel_run_id(cloud_.config, cloud_.state, cloud_.device_id, turn_.id, run_id_);
      !updated) {
    log::warn("Failed to update cloud OndrelRunId after steer; continuing with new run",
              {{"turn_id", turn_.id}, {"ondrel_run_id", run_id_}, {"detail", log_detail(updated.error().to_string(), 200)}});
  }
  log::info("Steer close+restart: subscribed to new Ondrel run, continuing under same cloud turn ID",
            {{"turn_id", turn_.id}, {"ondrel_run_id", run_id_}});
  drop_stream();
  restarted_ = true;
  return Resubscribe{};
}

}  // namespace detail
}  // namespace velk::daemon::gateway
