#include "daemon/gateway/turn_pass.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/bootstrap_state.h"
#include "daemon/foundation/bootstrap_state_file.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/gateway/api_run_driver.h"
#include "daemon/gateway/cli_fallback_turn.h"
#include "daemon/gateway/cli_text.h"
#include "daemon/gateway/gateway_session_map.h"
#include "daemon/gateway/ondrel_api_client.h"
#include "daemon/gateway/ondrel_chat_turn.h"
#include "daemon/gateway/ondrel_sessions.h"
#include "daemon/gateway/runtime_selection.h"
#include "daemon/gateway/session_snapshot.h"
#include "daemon/gateway/turn_claim.h"
#include "daemon/outbox/outbox.h"
#include "daemon/providers/effective_state.h"
#include "daemon/reports/turn_reports.h"
#include "provisioner/install_plan.h"

namespace velk::daemon::gateway {

using reports::complete_gateway_turn;
using reports::CompleteGatewayTurnGeneratedFile;
using reports::CompleteGatewayTurnRequest;
using reports::post_gateway_turn_chunk;
using reports::StreamGatewayTurnChunkRequest;

namespace {

namespace log = foundation::log;
using foundation::DaemonError;
using foundation::Result;
using foundation::Status;
using PassResult = Result<std::optional<CloudGatewayTurnOutcome>>;

std::string count_text(std::uint64_t value) { return std::to_string(value); }
std::string flag_text(bool value) { return value ? "true" : "false"; }

// One claimed turn on its way through the device.
class TurnPass {
 public:
  TurnPass(const GatewayTurnPassInputs& inputs, const ApiRunTimings& timings, cloud::CloudBridgeState state,
           std::string device_id, const CloudGatewayTurn& turn)
      : inputs_(inputs),
        cloud_(inputs.cloud),
        timings_(timings),
        state_(std::move(state)),
        device_id_(std::move(device_id)),
        turn_(turn),
        started_(foundation::current_clock().steady_now()) {}

  PassResult run(const std::optional<provisioner::InstallPlan>& plan);

 private:
  std::optional<providers::ProviderConfigSyncState> provider_state();
  GatewaySessionFileSnapshot before_snapshot();
  std::optional<std::vector<CompleteGatewayTurnGeneratedFile>> generated_files(
      const GatewaySessionFileSnapshot& before);
  std::string cli_session();
  PassResult report_failure(const std::string& detail, std::vector<CompleteGatewayTurnGeneratedFile> files);
  // Posts the pieces; an outcome when one was queued and the pass ends there.
  Result<std::optional<CloudGatewayTurnOutcome>> post_pieces(const std::string& final_text);
  PassResult complete(const std::string& final_text, std::vector<CompleteGatewayTurnGeneratedFile> files);

  Status save_last_error(std::optional<std::string> value);
  Status queue(outbox::CloudOutboxEntry entry);
  template <class Request, class Post>
  Result<void> post(const Request& request, Post post_request);
  CloudGatewayTurnOutcome outcome(std::string state, bool queued) const {
    return {turn_.id, turn_.session_id, std::move(state), streamed_, queued};
  }
  std::uint64_t elapsed_ms() const;
  log::Field turn_field() const { return {"turn_id", turn_.id}; }
  log::Field session_field() const { return {"session_id", turn_.session_id}; }
  log::Field device_field() const { return {"device_id", device_id_}; }

  const GatewayTurnPassInputs& inputs_;
  const foundation::CloudSyncConfig& cloud_;
  const ApiRunTimings& timings_;
  cloud::CloudBridgeState state_;
  std::string device_id_;
  const CloudGatewayTurn& turn_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t streamed_ = 0;
  bool approval_in_progress_ = false;
  GatewayTurnRuntimeSelection selection_;
};

std::uint64_t TurnPass::elapsed_ms() const {
  const auto elapsed = foundation::current_clock().steady_now() - started_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(std::max<decltype(ms)>(ms, 0));
}

Status TurnPass::save_last_error(std::optional<std::string> value) {
  // Only this pass's change goes in: the sync saves the same file on every tick meanwhile.
  const cloud::CloudBridgeState base = state_;
  state_.last_error = std::move(value);
  auto saved = cloud::save_cloud_bridge_state_changes(cloud_.bridge_state_path, base, state_);
  if (!saved) return std::unexpected(std::move(saved.error()));
  state_ = std::move(*saved);
  return {};
}

Status TurnPass::queue(outbox::CloudOutboxEntry entry) {
  auto queued = outbox::queue_cloud_outbox_entry(cloud_.outbox_path, std::move(entry), cloud_.max_history_entries);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return {};
}

template <class Request, class Post>
Result<void> TurnPass::post(const Request& request, Post post_request) {
  return cloud::device_authenticated_cloud_call(cloud_, state_, [&](const std::string& credential) {
    return post_request(cloud_, device_id_, turn_.id, request, credential);
  });
}

std::optional<providers::ProviderConfigSyncState> TurnPass::provider_state() {
  auto loaded =
      providers::load_effective_provider_sync_state(inputs_.setup_root, inputs_.cli_executable_path, cloud_.request_timeout);
  if (!loaded) {
    log::warn("Unable to load synced provider configuration; falling back to the provisioned runtime provider",
              {turn_field(), session_field(), {"detail", log_detail(loaded.error().to_string())}});
    return std::nullopt;
  }
  // Nothing configured reads the same as a failed load to the selection.
  return std::move(*loaded);
}

GatewaySessionFileSnapshot TurnPass::before_snapshot() {
  auto snapshot = capture_gateway_session_file_snapshot_for_turn(turn_.session_id);
  if (snapshot) return std::move(*snapshot);
  log::warn(
      "Failed to snapshot the session file tree before running Ondrel; generated-file reporting may be incomplete",
      {turn_field(), session_field(), {"detail", log_detail(snapshot.error().to_string())}});
  return {};
}

std::optional<std::vector<CompleteGatewayTurnGeneratedFile>> TurnPass::generated_files(
    const GatewaySessionFileSnapshot& before) {
  auto after = capture_gateway_session_file_snapshot_for_turn(turn_.session_id);
  if (after) return build_gateway_turn_generated_files(turn_.session_id, before, *after);
  log::warn(
      "Failed to snapshot the session file tree after running Ondrel; generated-file reporting may be incomplete",
      {turn_field(), session_field(), {"detail", log_detail(after.error().to_string())}});
  return std::nullopt;
}

std::string TurnPass::cli_session() {
  const std::string_view named =
      turn_.ondrel_session_id ? foundation::trim_whitespace(*turn_.ondrel_session_id) : std::string_view{};
  if (!named.empty() && named != turn_.session_id) {
    if (auto mapped = update_gateway_session_mapping(turn_.session_id, named); !mapped) {
      log::warn("Failed to persist the legacy CLI Ondrel session mapping before fallback",
                {turn_field(), session_field(), {"detail", log_detail(mapped.error().to_string())}});
    }
    return std::string(named);
  }
  auto resolved = resolve_or_create_ondrel_session(turn_.session_id, inputs_.cli_executable_path);
  if (resolved) return std::move(*resolved);
  log::warn("Failed to resolve local Ondrel session mapping; falling back to persistent gateway session",
            {turn_field(), session_field(), {"detail", log_detail(resolved.error().to_string())}});
  auto gateway_session = get_or_create_gateway_ondrel_session(inputs_.cli_executable_path);
  return gateway_session ? std::move(*gateway_session) : std::string();
}

PassResult TurnPass::report_failure(const std::string& detail, std::vector<CompleteGatewayTurnGeneratedFile> files) {
  CompleteGatewayTurnRequest completion = cli_fallback_failure_completion(detail);
  completion.generated_files = std::move(files);
  auto posted = post(completion, complete_gateway_turn);
  if (posted) {
    VELK_TRY(save_last_error(detail));
    return outcome("failed", false);
  }
  const std::string post_error = posted.error().to_string();
  log::warn("Failed to post cloud gateway turn failure-completion payload; queueing retry",
            {turn_field(), session_field(), {"detail", log_detail(post_error)}});
  VELK_TRY(queue(outbox::outbox_entry::GatewayTurnComplete{foundation::now_unix_seconds(), device_id_, turn_.id,
                                                           std::move(completion)}));
  VELK_TRY(save_last_error(
      log_detail(fmt::format("Gateway turn failure completion queued for retry: {}. Root cause: {}", post_error, detail))));
  return outcome("failed", true);
}

Result<std::optional<CloudGatewayTurnOutcome>> TurnPass::post_pieces(const std::string& final_text) {
  if (streamed_ != 0) {
    log::debug("Streaming path already posted chunks; skipping re-split",
               {device_field(), turn_field(), session_field(), {"streamed_chunks", count_text(streamed_)}});
    return std::nullopt;
  }
  const std::vector<std::string> pieces = gateway_turn_text_pieces(final_text);
  log::info("Streaming cloud gateway turn chunks (CLI fallback)",
            {device_field(), turn_field(), session_field(), {"chunk_count", count_text(pieces.size())}});
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const StreamGatewayTurnChunkRequest chunk{pieces[i], static_cast<std::int32_t>(i), i + 1 == pieces.size()};
    const log::Field sequence{"sequence", count_text(i)};
    const log::Field is_final{"is_final", flag_text(chunk.is_final)};
    auto posted = post(chunk, post_gateway_turn_chunk);
    if (!posted) {
      const std::string post_error = posted.error().to_string();
      log::warn("Cloud gateway turn chunk write failed; queueing outbox retry",
                {device_field(), turn_field(), session_field(), sequence, is_final, {"detail", log_detail(post_error)}});
      VELK_TRY(queue(outbox::outbox_entry::GatewayTurnChunk{foundation::now_unix_seconds(), device_id_, turn_.id, chunk}));
      VELK_TRY(save_last_error(log_detail(fmt::format("Gateway turn chunk queued for retry: {}", post_error))));
      return outcome("running", true);
    }
    log::debug("Cloud gateway turn chunk posted", {device_field(), turn_field(), session_field(), sequence, is_final,
                                                   {"chunk_chars", count_text(character_count(chunk.content))}});
    ++streamed_;
  }
  return std::nullopt;
}

PassResult TurnPass::complete(const std::string& final_text, std::vector<CompleteGatewayTurnGeneratedFile> files) {
  CompleteGatewayTurnRequest completion;
  completion.content = foundation::truncate_text(final_text, kGatewayTurnCompletionChars);
  completion.is_final = true;
  completion.generated_files = std::move(files);
  auto posted = post(completion, complete_gateway_turn);
  if (posted) {
    log::info("Completed cloud gateway turn and posted terminal status",
              {device_field(), turn_field(), session_field(), {"streamed_chunks", count_text(streamed_)},
               {"elapsed_ms", count_text(elapsed_ms())}});
    VELK_TRY(save_last_error(std::nullopt));
    return outcome("completed", false);
  }
  const std::string post_error = posted.error().to_string();
  log::warn("Failed to post cloud gateway turn completion payload; queueing retry",
            {device_field(), turn_field(), session_field(), {"detail", log_detail(post_error)}});
  VELK_TRY(queue(outbox::outbox_entry::GatewayTurnComplete{foundation::now_unix_seconds(), device_id_, turn_.id,
                                                           std::move(completion)}));
  VELK_TRY(save_last_error(log_detail(fmt::format("Gateway turn completion queued for retry: {}", post_error))));
  return outcome("running", true);
}

PassResult TurnPass::run(const std::optional<provisioner::InstallPlan>& plan) {
  const auto providers_loaded = provider_state();
  auto selected = gateway_turn_runtime_selection(turn_, plan, providers_loaded);
  if (!selected) {
    const std::string detail = log_detail("Ondrel chat turn failed: " + selected.error().to_string());
    log::warn("Rejected cloud gateway turn because the selected provider is not provisioned on the device",
              {turn_field(), session_field(), {"detail", detail}});
    return report_failure(detail, {});
  }
  selection_ = std::move(*selected);

  const GatewaySessionFileSnapshot before = before_snapshot();
  const OndrelApiServer server = resolve_ondrel_api_server();
  const OndrelApiRunArgs args = ondrel_api_run_args_for(turn_, selection_.model);
  approval_in_progress_ = args.approval_choice.has_value();
  auto api_run = run_ondrel_chat_via_api_runs(server, turn_, args, ApiRunCloud{cloud_, device_id_, state_}, streamed_,
                                              approval_in_progress_, timings_);

  std::string final_text;
  std::optional<std::string> cli_failure;
  if (api_run && api_run->pending_approval_run_id) {
    log::info("Ondrel API run is still waiting for permission; leaving the gateway turn pending",
              {device_field(), turn_field(), session_field(), {"ondrel_run_id", *api_run->pending_approval_run_id},
               {"elapsed_ms", count_text(elapsed_ms())},
               {"response_chars", count_text(character_count(api_run->final_text))}});
    VELK_TRY(save_last_error(std::nullopt));
    return outcome("pending", false);
  }
  if (api_run) {
    final_text = std::move(api_run->final_text);
    log::info("Ondrel API runs streaming completed for gateway turn",
              {device_field(), turn_field(), session_field(), {"profile_id", turn_.profile_id},
               {"profile_name", turn_.profile_name}, {"model_provider", turn_.model_provider},
               {"model_name", turn_.model_name}, {"elapsed_ms", count_text(elapsed_ms())},
               {"response_chars", count_text(character_count(final_text))}});
  } else {
    const std::string detail = log_detail(api_run.error().to_string());
    if (approval_in_progress_) {
      log::warn(
          "Ondrel approval flow could not finish on this daemon cycle; leaving the run for retry instead of falling "
          "back to CLI",
          {turn_field(), session_field(), {"detail", detail}});
      VELK_TRY(save_last_error(detail));
      return outcome(args.approval_choice ? "running" : "pending", false);
    }
    log::warn("Ondrel API server streaming failed; falling back to CLI subprocess",
              {turn_field(), session_field(), {"detail", detail}});
    const std::string session = cli_session();
    auto cli_run = run_ondrel_chat_turn(inputs_.cli_executable_path, turn_.content, session, selection_.provider,
                                        selection_.model, inputs_.gateway_turn_timeout);
    const CliFallbackTurnContext context{.started = started_,
                                         .device_id = device_id_,
                                         .turn_id = turn_.id,
                                         .cloud_session_id = turn_.session_id,
                                         .profile_id = turn_.profile_id,
                                         .profile_name = turn_.profile_name,
                                         .model_provider = turn_.model_provider,
                                         .model_name = turn_.model_name,
                                         .session_used = session,
                                         .cloud = cloud_,
                                         .bridge_state = state_};
    if (cli_run) {
      final_text = finish_cli_fallback_turn(context, *cli_run);
    } else {
      cli_failure = fail_cli_fallback_turn(context, cli_run.error());
    }
  }

  std::vector<CompleteGatewayTurnGeneratedFile> files = generated_files(before).value_or(
      std::vector<CompleteGatewayTurnGeneratedFile>{});
  if (cli_failure) return report_failure(*cli_failure, std::move(files));
  auto queued_piece = VELK_TRY(post_pieces(final_text));
  if (queued_piece) return queued_piece;
  return complete(final_text, std::move(files));
}

}  // namespace

std::vector<std::string> gateway_turn_text_pieces(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size()) {
      const std::size_t length = foundation::utf8_char_length(text, end);
      if (end + length - start > max_bytes && end > start) break;
      end += length;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

foundation::Result<std::optional<CloudGatewayTurnOutcome>> process_cloud_gateway_turn_once_blocking(
    const GatewayTurnPassInputs& inputs, const ApiRunTimings& timings) {
  const foundation::CloudSyncConfig& cloud = inputs.cloud;
  // A state file standing unreadable is said once already (state_writes.h): the turn waits.
  using foundation::state_file_unreadable;
  auto bootstrap = foundation::load_bootstrap_state(inputs.state_path);
  if (!bootstrap && state_file_unreadable(inputs.state_path)) return std::nullopt;
  if (!bootstrap) return std::unexpected(DaemonError::device(std::move(bootstrap.error())));
  if (!*bootstrap || !(*bootstrap)->setup_complete) return std::nullopt;
  auto plan = provisioner::load_install_plan(inputs.setup_root);
  if (!plan && state_file_unreadable(provisioner::install_plan_path(inputs.setup_root))) return std::nullopt;
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto loaded_state = cloud::load_cloud_bridge_state(cloud.bridge_state_path);
  if (!loaded_state && state_file_unreadable(cloud.bridge_state_path)) return std::nullopt;
  if (!loaded_state) return std::unexpected(std::move(loaded_state.error()));
  cloud::CloudBridgeState state = std::move(*loaded_state);
  if (!state.device_id) return std::nullopt;
  const std::string device_id = *state.device_id;

  auto claimed = VELK_TRY(cloud::device_authenticated_cloud_call(cloud, state, [&](const std::string& credential) {
    return claim_next_gateway_turn(cloud, device_id, std::nullopt, credential);
  }));
  if (!claimed) return std::nullopt;
  const CloudGatewayTurn& turn = claimed->turn;
  log::info("Claimed cloud gateway turn for Ondrel execution",
            {{"device_id", device_id},
             {"turn_id", turn.id},
             {"session_id", turn.session_id},
             {"operation_id", claimed->operation_id.value_or("unknown")},
             {"profile_id", turn.profile_id},
             {"profile_name", turn.profile_name},
             {"model_provider", turn.model_provider},
             {"model_name", turn.model_name},
             {"content_chars", count_text(character_count(turn.content))}});
  return TurnPass(inputs, timings, std::move(state), device_id, turn).run(*plan);
}

}  // namespace velk::daemon::gateway
