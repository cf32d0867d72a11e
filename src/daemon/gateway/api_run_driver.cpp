#include "daemon/gateway/api_run_driver.h"

#include <fmt/format.h>

#include "common/redact.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/gateway/api_run.h"
#include "daemon/outbox/outbox.h"
#include "daemon/reports/turn_reports.h"

namespace velk::daemon::gateway {

using reports::post_gateway_turn_chunk;
using reports::StreamGatewayTurnChunkRequest;

namespace log = foundation::log;

namespace {

constexpr int kAgentRunTimeoutSeconds = 180;

bool blank(std::string_view text) { return foundation::trim_whitespace(text).empty(); }

void add_model_and_session(common::json::Value& body, const OndrelApiRunArgs& args) {
  if (args.model && !blank(*args.model)) body["model"] = *args.model;
  if (const auto session = foundation::trim_whitespace(args.session_id); !session.empty()) {
    body["session_id"] = std::string(session);
  }
}

}  // namespace

OndrelApiRunArgs ondrel_api_run_args_for(const CloudGatewayTurn& turn, std::optional<std::string> model) {
  OndrelApiRunArgs args{turn.content, turn.session_id, std::move(model), std::nullopt, std::nullopt};
  if (turn.ondrel_run_id && !turn.ondrel_run_id->empty()) args.resume_run_id = turn.ondrel_run_id;
  if (turn.approval_choice && !blank(*turn.approval_choice)) args.approval_choice = turn.approval_choice;
  return args;
}

common::json::Value ondrel_run_request_body(const CloudGatewayTurn& turn, const OndrelApiRunArgs& args) {
  common::json::Value body = common::json::Value::object();
  const std::string_view context = turn.context ? foundation::trim_whitespace(*turn.context) : std::string_view{};
  body["input"] = context.empty() ? args.prompt : fmt::format("[context] {}\n\n{}", context, args.prompt);
  body["timeout"] = kAgentRunTimeoutSeconds;
  body["stream"] = true;
  add_model_and_session(body, args);
  // A resumed run already has its conversation.
  const bool resumes = args.resume_run_id && args.approval_choice;
  if (turn.conversation_history && !turn.conversation_history->empty() && !resumes) {
    body["conversation_history"] = common::json::Value(*turn.conversation_history);
  }
  return body;
}

common::json::Value ondrel_steer_run_body(std::string_view steer_text, const OndrelApiRunArgs& args) {
  common::json::Value body = common::json::Value::object();
  body["input"] = fmt::format("[steer] {}", foundation::trim_whitespace(steer_text));
  body["timeout"] = kAgentRunTimeoutSeconds;
  add_model_and_session(body, args);
  return body;
}

foundation::Result<OndrelApiRunOutcome> run_ondrel_chat_via_api_runs(
    const OndrelApiServer& server, const CloudGatewayTurn& turn, const OndrelApiRunArgs& args, ApiRunCloud cloud,
    std::uint64_t& streamed_chunks, bool& approval_in_progress, const ApiRunTimings& timings) {
  return detail::ApiRun(server, turn, args, cloud, streamed_chunks, approval_in_progress, timings).run();
}

namespace detail {

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += foundation::utf8_char_length(text, at)) ++count;
  return count;
}

std::string log_detail(std::string_view text, std::size_t max_chars) {
  return common::redact_secret_like_text(foundation::truncate_text(text, max_chars));
}

namespace {

OndrelApiServer without_trailing_slash(OndrelApiServer server) {
  while (server.base_url.ends_with('/')) server.base_url.pop_back();
  return server;
}

}  // namespace

ApiRun::ApiRun(const OndrelApiServer& server, const CloudGatewayTurn& turn, const OndrelApiRunArgs& args,
               ApiRunCloud cloud, std::uint64_t& streamed_chunks, bool& approval_in_progress,
               const ApiRunTimings& timings)
    : server_(without_trailing_slash(server)),
      turn_(turn),
      args_(args),
      cloud_(cloud),
      streamed_chunks_(streamed_chunks),
      approval_in_progress_(approval_in_progress),
      timings_(timings),
      body_(ondrel_run_request_body(turn, args)) {}

foundation::Result<OndrelApiRunOutcome> ApiRun::run() {
  if (auto started = start_or_resume(); !started) return returned(std::move(started.error()));
  for (;;) {
    if (auto subscribed = subscribe(); !subscribed) return returned(std::move(subscribed.error()));
    if (cached_approval_is_for_this_run()) {
      if (auto posted = post_cached_approval(); !posted) return returned(std::move(posted.error()));
    }
    Step step = stream_loop();
    if (std::holds_alternative<Resubscribe>(step)) continue;
    return std::get<foundation::Result<OndrelApiRunOutcome>>(std::move(step));
  }
}

foundation::Status ApiRun::start_or_resume() {
  if (args_.resume_run_id && args_.approval_choice) {
    approval_in_progress_ = true;
    resumed_ = true;
    run_id_ = *args_.resume_run_id;
    return {};
  }
  auto started = start_ondrel_run(server_, body_, timings_);
  if (!started) return std::unexpected(std::move(started.error()));
  run_id_ = std::move(*started);
  return {};
}

foundation::Status ApiRun::subscribe() {
  auto events = subscribe_ondrel_run_events(server_, run_id_, timings_);
  if (!events && !restarted_ && args_.resume_run_id) {
    log::warn("Resumed Ondrel run SSE failed; starting fresh run",
              {{"run_id", run_id_},
               {"detail", foundation::truncate_text(events.error().to_string(), 100)},
               {"approval_choice", args_.approval_choice.value_or("")}});
    fell_back_ = true;
    auto fresh = start_ondrel_run(server_, body_, timings_);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    run_id_ = std::move(*fresh);
    events = subscribe_ondrel_run_events(server_, run_id_, timings_);
  }
  if (!events) return std::unexpected(std::move(events.error()));
  drop_stream();
  stream_.emplace(std::move(*events));
  reader_.emplace(sse_line_reader_over(*stream_));
  return {};
}

void ApiRun::drop_stream() {
  reader_.reset();
  stream_.reset();  // closes the connection
}

Step ApiRun::stream_loop() {
  auto& clock = foundation::current_clock();
  last_poll_.reset();
  idle_deadline_ = clock.steady_now() + timings_.idle_end;
  std::string line;
  for (;;) {
    if (Step polled = poll_signals(); !std::holds_alternative<KeepReading>(polled)) return polled;
    if (clock.steady_now() >= idle_deadline_) return idle_end();
    const SseRead read = reader_->read_line(line);
    switch (read.status) {
      case SseRead::Status::TimedOut:
        clock.sleep_for(timings_.read_pause);
        continue;
      case SseRead::Status::Failed:
        return returned(foundation::DaemonError::message("Failed to read SSE stream: " + read.error));
      case SseRead::Status::End:
        return stream_end();
      case SseRead::Status::Line:
        break;
    }
    if (Step handled = handle_line(line); !std::holds_alternative<KeepReading>(handled)) return handled;
    idle_deadline_ = clock.steady_now() + timings_.idle_end;
  }
}

Step ApiRun::handle_line(const std::string& line) {
  const auto event = parse_ondrel_run_event(line);
  if (!event) return KeepReading{};
  if (event->kind == "message.delta") return on_delta(*event);
  if (event->kind == "run.completed") return on_completed(*event);
  if (event->kind == "run.failed") return on_failed(*event);
  if (event->kind == "approval.request") return on_approval_request(*event);
  log::trace("Ignored Ondrel run event", {{"turn_id", turn_.id}, {"event", event->kind}});
  return KeepReading{};
}

Step ApiRun::on_delta(const OndrelRunEvent& event) {
  const auto delta = ondrel_run_delta(event);
  if (!delta) return KeepReading{};
  final_text_ += *delta;
  pending_ += *delta;
  if (auto flushed = flush_api_run_chunk(false); !flushed) return returned(std::move(flushed.error()));
  return KeepReading{};
}

Step ApiRun::on_completed(const OndrelRunEvent& event) {
  if (Step steered = on_completed_steer_check(); !std::holds_alternative<KeepReading>(steered)) return steered;
  if (auto flushed = flush_api_run_chunk(true); !flushed) return returned(std::move(flushed.error()));
  if (const auto output = event.text("output"); output && !output->empty() && final_text_.empty()) {
    final_text_ = *output;
  }
  log::info("Ondrel API run completed", {{"turn_id", turn_.id},
                                         {"ondrel_run_id", run_id_},
                                         {"streamed_chunks", std::to_string(streamed_chunks_)},
                                         {"response_chars", std::to_string(char_count(final_text_))}});
  return outcome();
}

Step ApiRun::on_failed(const OndrelRunEvent& event) {
  const std::string error = event.text("error").value_or("Ondrel run failed");
  log::warn("Ondrel API run failed", {{"turn_id", turn_.id}, {"ondrel_run_id", run_id_}, {"error", error}});
  if (auto flushed = flush_api_run_chunk(true); !flushed) return returned(std::move(flushed.error()));
  return returned(foundation::DaemonError::message("Ondrel API run failed: " + error));
}

Step ApiRun::idle_end() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings_.idle_end).count();
  log::info(fmt::format("SSE stream idle for {}s; yielding accumulated chunks", seconds),
            {{"turn_id", turn_.id},
             {"ondrel_run_id", run_id_},
             {"streamed_chunks", std::to_string(streamed_chunks_)},
             {"accumulated_chars", std::to_string(char_count(final_text_))}});
  if (auto flushed = flush_api_run_chunk(true); !flushed) return returned(std::move(flushed.error()));
  return outcome();
}

Step ApiRun::stream_end() {
  if (auto flushed = flush_api_run_chunk(true); !flushed) return returned(std::move(flushed.error()));
  log::info("Ondrel API run stream ended (no completion event)",
            {{"turn_id", turn_.id},
             {"ondrel_run_id", run_id_},
             {"streamed_chunks", std::to_string(streamed_chunks_)},
             {"response_chars", std::to_string(char_count(final_text_))}});
  return outcome();
}

foundation::Status ApiRun::flush_api_run_chunk(bool is_final) {
  if (!is_final && pending_.empty()) return {};
  const StreamGatewayTurnChunkRequest chunk{pending_, sequence_, is_final};
  auto posted = cloud::device_authenticated_cloud_call(cloud_.config, cloud_.state, [&](const std::string& credential) {
    return post_gateway_turn_chunk(cloud_.config, cloud_.device_id, turn_.id, chunk, credential);
  });
  if (!posted) {
    log::warn("Failed to POST streaming chunk; queueing outbox retry",
              {{"turn_id", turn_.id},
               {"sequence", std::to_string(sequence_)},
               {"is_final", is_final ? "true" : "false"},
               {"detail", log_detail(posted.error().to_string(), 100)}});
    auto queued = outbox::queue_cloud_outbox_entry(
        cloud_.config.outbox_path,
        outbox::outbox_entry::GatewayTurnChunk{foundation::now_unix_seconds(), cloud_.device_id, turn_.id, chunk},
        cloud_.config.max_history_entries);
    if (!queued) return std::unexpected(std::move(queued.error()));
  }
  ++sequence_;
  ++streamed_chunks_;
  pending_.clear();
  return {};
}

OndrelApiRunOutcome ApiRun::outcome(std::optional<std::string> pending_approval_run_id) const {
  return {final_text_, std::move(pending_approval_run_id)};
}

}  // namespace detail
}  // namespace velk::daemon::gateway
