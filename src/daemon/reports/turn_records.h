#pragma once
// What a gateway turn reports to the cloud: streamed text chunks and the completion with the
// files the agent created or changed. The same records are the "request" of the outbox's
// "gateway-turn-chunk" and "gateway-turn-complete" entries; no writer emits null or an empty
// list for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"

namespace velk::daemon::reports {

struct StreamGatewayTurnChunkRequest {
  std::string content;
  std::int32_t sequence = 0;  // the chunk's number within its turn
  bool is_final = false;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const StreamGatewayTurnChunkRequest&) const = default;
};

struct CompleteGatewayTurnGeneratedFile {
  std::string path;  // ".velk_data/Sessions/{session}/..." below the agent home
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> byte_count;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const CompleteGatewayTurnGeneratedFile&) const = default;
};

struct CompleteGatewayTurnRequest {
  std::string content;
  bool is_final = false;
  std::vector<CompleteGatewayTurnGeneratedFile> generated_files;
  std::optional<std::string> ondrel_run_id;
  std::optional<std::string> approval_prompt;
  std::vector<std::string> approval_choices;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const CompleteGatewayTurnRequest&) const = default;
};

}  // namespace velk::daemon::reports

template <>
struct velk::common::json::Record<velk::daemon::reports::StreamGatewayTurnChunkRequest> {
  using R = velk::daemon::reports::StreamGatewayTurnChunkRequest;
  static constexpr std::string_view name = "StreamGatewayTurnChunkRequest";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("content", &R::content),
                      required("sequence", &R::sequence),
                      required("isFinal", &R::is_final)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::reports::CompleteGatewayTurnGeneratedFile> {
  using R = velk::daemon::reports::CompleteGatewayTurnGeneratedFile;
  static constexpr std::string_view name = "CompleteGatewayTurnGeneratedFile";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("path", &R::path),
                      optional("contentType", &R::content_type),
                      optional("byteCount", &R::byte_count)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::reports::CompleteGatewayTurnRequest> {
  using R = velk::daemon::reports::CompleteGatewayTurnRequest;
  static constexpr std::string_view name = "CompleteGatewayTurnRequest";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("content", &R::content),
                      required("isFinal", &R::is_final),
                      omit_empty("generatedFiles", &R::generated_files),
                      optional("ondrelRunId", &R::ondrel_run_id),
                      optional("approvalPrompt", &R::approval_prompt),
                      omit_empty("approvalChoices", &R::approval_choices)};
  }
};
