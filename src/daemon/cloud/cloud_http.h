#pragma once
// One HTTP exchange with the cloud on a fresh libcurl handle: overall time limit, no proxy,
// gzip, a cap on the answer body (10 MiB unless the request sets its own), and redirects followed by hand to the same origin only
// (the device headers carry the signing key, and libcurl would resend them to any host).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/cloud/cloud_endpoints.h"

namespace velk::daemon::cloud {

inline constexpr std::size_t kMaxCloudAnswerBodyBytes = 10 * 1024 * 1024;
inline constexpr int kMaxCloudRedirects = 5;

struct CloudHttpHeader {
  std::string_view name;
  std::string_view value;
};

struct CloudHttpRequest {
  std::string_view method;    // "GET", "POST", "PUT"
  std::string_view wire_url;  // with the path already encoded for the wire
  std::span<const CloudHttpHeader> headers;  // sent in this order
  std::string_view body;      // sent for every method but GET
  std::chrono::milliseconds timeout{8000};
  AnswerKind answer = AnswerKind::Json;  // decides which answer bodies are worth keeping
  std::size_t max_answer_bytes = kMaxCloudAnswerBodyBytes;  // a longer body counts as empty
};

// What the client gives back for one request: a transport failure, or an answer with its final
// status. `body` is empty when it was not needed, was over the cap, or could not be read in full
// (the time limit ran out after the status line, the connection dropped, bad gzip).
struct CloudHttpOutcome {
  std::optional<std::string> transport_error;
  std::uint16_t status = 0;
  std::string body;
};

CloudHttpOutcome perform_cloud_http_request(const CloudHttpRequest& request);

}  // namespace velk::daemon::cloud
