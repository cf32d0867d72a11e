#pragma once
// The shell bridge's records on the wire: the command the cloud hands out, and the bodies of the
// output and state posts.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/json_record.h"

namespace velk::daemon::bridges {

struct ClaimShellSessionCommandResponse {
  std::string session_id;
  std::string command_id;  // only logged
  std::string kind;        // compared exactly
  std::string shell;       // required for every kind
  std::optional<std::string> data;
  std::optional<std::int32_t> columns;
  std::optional<std::int32_t> rows;
  bool operator==(const ClaimShellSessionCommandResponse&) const = default;
};

struct AppendShellSessionOutputRequest {
  std::string content;
  std::string stream;  // "stdout" or "stderr"
};

struct UpdateShellSessionStateRequest {
  std::string state;  // "active", "closed" or "failed"
  std::optional<std::string> summary;
};

}  // namespace velk::daemon::bridges

template <>
struct velk::common::json::Record<velk::daemon::bridges::ClaimShellSessionCommandResponse> {
  using R = velk::daemon::bridges::ClaimShellSessionCommandResponse;
  static constexpr std::string_view name = "ClaimShellSessionCommandResponse";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("sessionId", &R::session_id), required("commandId", &R::command_id),
                      required("kind", &R::kind),            required("shell", &R::shell),
                      optional("data", &R::data),            optional("columns", &R::columns),
                      optional("rows", &R::rows)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::bridges::AppendShellSessionOutputRequest> {
  using R = velk::daemon::bridges::AppendShellSessionOutputRequest;
  static constexpr std::string_view name = "AppendShellSessionOutputRequest";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("content", &R::content), required("stream", &R::stream)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::bridges::UpdateShellSessionStateRequest> {
  using R = velk::daemon::bridges::UpdateShellSessionStateRequest;
  static constexpr std::string_view name = "UpdateShellSessionStateRequest";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("state", &R::state), optional("summary", &R::summary)};
  }
};
