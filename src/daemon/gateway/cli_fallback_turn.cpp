#include "daemon/gateway/cli_fallback_turn.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/json_record.h"
#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/gateway/cli_text.h"
#include "daemon/gateway/gateway_session_map.h"

namespace velk::daemon::gateway {

using reports::CompleteGatewayTurnRequest;

namespace {

namespace log = foundation::log;

constexpr std::string_view kFirstDirectiveLine =
    "System directive: This session is associated with one or more application tags.";
constexpr std::string_view kMemoryInstruction =
    "Explicitly save or update your memory with the thread's new requirements";
constexpr std::string_view kContextHeader = "Associated application context:";
constexpr std::array<std::string_view, 5> kStatusLinePrefixes = {"\u21BB", "user messages,", "total messages",
                                                                 "ondrel -c", "Title:"};

// The line without its trailing white space, its indentation kept.
std::string_view without_trailing_space(std::string_view line) {
  const std::string_view trimmed = foundation::trim_whitespace(line);
  if (trimmed.empty()) return {};
  return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
}

std::string joined_without_surplus_blanks(const std::vector<std::string_view>& lines) {
  std::string text;
  bool pending_blank = false;
  bool any = false;
  for (const std::string_view line : lines) {
    if (foundation::trim_whitespace(line).empty()) {
      pending_blank = any;
      continue;
    }
    if (any) text += pending_blank ? "\n\n" : "\n";
    text += line;
    any = true;
    pending_blank = false;
  }
  return text;
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      foundation::current_clock().steady_now() - started);
  return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0));
}

}  // namespace

std::string strip_echoed_application_directive(std::string_view answer) {
  bool in_directive = false;
  bool in_context = false;
  bool in_entry = false;  // a context entry whose "]" has not come yet
  std::vector<std::string_view> kept;
  for (const std::string_view line : foundation::split_lines(answer)) {
    const std::string_view trimmed = foundation::trim_whitespace(line);
    const auto starts = [&](std::string_view prefix) { return trimmed.starts_with(prefix); };
    if (std::ranges::any_of(kStatusLinePrefixes, starts)) continue;
    if (starts(kFirstDirectiveLine) || starts(kMemoryInstruction)) {
      in_directive = true;
      continue;
    }
    if (in_directive) {
      if (trimmed.empty()) {
        in_directive = false;
      } else if (trimmed == kContextHeader) {
        in_directive = false;
        in_context = true;
        in_entry = false;
      }
      continue;
    }
    if (trimmed == kContextHeader) {
      in_context = true;
      in_entry = false;
      continue;
    }
    if (in_context) {
      if (trimmed.empty()) {
        in_context = false;
        in_entry = false;
        continue;
      }
      if (in_entry || starts("- [") || starts("[")) {
        in_entry = trimmed.find(']') == std::string_view::npos;
        continue;
      }
      in_context = false;
      in_directive = false;
    }
    kept.push_back(without_trailing_space(line));
  }
  return joined_without_surplus_blanks(kept);
}

std::string finish_cli_fallback_turn(const CliFallbackTurnContext& context, const OndrelChatTurnResult& result) {
  std::string final_text = strip_echoed_application_directive(result.output);
  log::info("Ondrel completed local gateway turn execution (CLI fallback)",
            {{"device_id", context.device_id},
             {"turn_id", context.turn_id},
             {"session_id", context.cloud_session_id},
             {"profile_id", context.profile_id.value_or("")},
             {"profile_name", context.profile_name.value_or("")},
             {"model_provider", context.model_provider.value_or("")},
             {"model_name", context.model_name.value_or("")},
             {"elapsed_ms", std::to_string(elapsed_ms_since(context.started))},
             {"response_chars", std::to_string(character_count(final_text))}});
  if (final_text != result.output) {
    log::debug("Stripped echoed internal application-memory directive from Ondrel output",
               {{"turn_id", context.turn_id}, {"session_id", context.cloud_session_id}});
  }
  if (result.session_id && *result.session_id != context.session_used) {
    const std::string& reported = *result.session_id;
    if (auto mapped = update_gateway_session_mapping(context.cloud_session_id, reported); !mapped) {
      log::warn("Failed to update gateway session mapping after turn",
                {{"turn_id", context.turn_id},
                 {"session_id", context.cloud_session_id},
                 {"detail", log_detail(mapped.error().to_string())}});
    }
    // Best effort: the cloud learns the session again after a later turn.
    const auto post = [&](const std::string& credential) {
      return post_ondrel_session_sync(context.cloud, context.device_id, context.cloud_session_id, reported, credential);
    };
    (void)cloud::device_authenticated_cloud_call(context.cloud, context.bridge_state, post);
  }
  return final_text;
}

std::string fail_cli_fallback_turn(const CliFallbackTurnContext& context, const foundation::DaemonError& error) {
  std::string detail = log_detail("Ondrel chat turn failed: " + error.to_string());
  log::warn("Ondrel CLI fallback failed while processing queued cloud gateway turn",
            {{"turn_id", context.turn_id}, {"session_id", context.cloud_session_id}, {"detail", detail}});
  return detail;
}

CompleteGatewayTurnRequest cli_fallback_failure_completion(std::string_view detail) {
  CompleteGatewayTurnRequest request;
  request.content = "Ondrel could not complete this turn on the device. " + std::string(detail);
  request.is_final = true;
  return request;
}

cloud::CloudResult<void> post_ondrel_session_sync(const foundation::CloudSyncConfig& config,
                                                  std::string_view device_id, std::string_view cloud_session_id,
                                                  std::string_view ondrel_session_id, std::string_view credential) {
  common::json::Value body = common::json::Value::object();
  body["ondrelSessionIds"] = common::json::Value::array({std::string(ondrel_session_id)});
  body["sessionId"] = std::string(cloud_session_id);
  const auto& endpoint = cloud::cloud_endpoint(cloud::CloudEndpointId::OndrelSessionsSync);
  return cloud::signed_request_no_content(config, endpoint.method,
                                          cloud::fill_path_template(endpoint.path_template, {device_id}), body,
                                          credential);
}

}  // namespace velk::daemon::gateway
