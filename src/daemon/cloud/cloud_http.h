#pragma once
// One HTTP exchange with the cloud through the daemon's client. Redirects are followed on the
// same origin only (the device headers carry the signing key), and the answer body is read only
// when the answer kind needs it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/foundation/http_client.h"

namespace velk::daemon::cloud {

inline constexpr std::size_t kMaxCloudAnswerBodyBytes = foundation::kDefaultHttpAnswerCap;
inline constexpr std::size_t kOverCapHeadBytes = 64 * 1024;

using CloudHttpHeader = foundation::HttpHeader;

struct CloudHttpRequest {
  std::string_view method;    // "GET", "POST", "PUT"
  std::string_view wire_url;  // with the path already encoded for the wire
  bool path_as_is = false;    // the path goes out unaltered (a signed one), dot segments included
  std::span<const CloudHttpHeader> headers;  // sent in this order
  std::string_view body;      // sent for every method but GET
  std::chrono::milliseconds timeout{8000};
  AnswerKind answer = AnswerKind::Json;  // decides which answer bodies are worth reading
  std::size_t max_answer_bytes = kMaxCloudAnswerBodyBytes;  // a longer body counts as empty
  // Values the request carries (credential, claim token, access key) that no error text built
  // from the answer may show.
  std::span<const std::string_view> secrets;
};

// What the client gives back for one request: a transport failure, or an answer with its final
// status. `body` is empty when it was not needed, was over the cap, or could not be read in full
// (the time limit ran out after the status line, the connection dropped, bad gzip).
struct CloudHttpOutcome {
  std::optional<std::string> transport_error;
  std::uint16_t status = 0;
  std::string body;
  // A body over the cap: its first bytes (at most kOverCapHeadBytes), which may still name what
  // the answer was about. `body` stays empty.
  bool over_cap = false;
  std::string over_cap_head;
  std::vector<std::string> secrets;  // the request's, for the error texts
};

CloudHttpOutcome perform_cloud_http_request(const CloudHttpRequest& request);

}  // namespace velk::daemon::cloud
