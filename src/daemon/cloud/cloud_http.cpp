#include "daemon/cloud/cloud_http.h"

#include <algorithm>

namespace velk::daemon::cloud {
namespace {

bool worth_reading(AnswerKind answer, std::uint16_t status) {
  if (status >= 400) return true;  // error texts show the body
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) return false;
  if (answer == AnswerKind::NoContent) return false;
  if (answer == AnswerKind::JsonOrNoneOn204 && status == 204) return false;
  return true;
}

}  // namespace

CloudHttpOutcome perform_cloud_http_request(const CloudHttpRequest& request) {
  CloudHttpOutcome outcome;
  outcome.secrets.assign(request.secrets.begin(), request.secrets.end());
  auto stream = foundation::open_http_stream({
      .method = request.method,
      .url = std::string(request.wire_url),
      .headers = request.headers,
      .body = request.method == "GET" ? std::nullopt : std::optional(request.body),
      .timeout = request.timeout,
      .answer_cap = request.max_answer_bytes,
      .redirects = foundation::RedirectPolicy::SameOrigin,
      .path_as_is = request.path_as_is,
      .borrow_body = true,  // the stream goes before this call returns
  });
  if (!stream) {
    outcome.transport_error = std::move(stream.error().message);
    return outcome;
  }
  outcome.status = stream->status();
  // A body that does not come in full counts as empty; one not needed is never read.
  if (worth_reading(request.answer, outcome.status)) {
    std::string body;
    if (auto read = stream->read_all(body)) {
      outcome.body = std::move(body);
    } else if (read.error().kind == foundation::HttpError::Kind::TooLarge) {
      outcome.over_cap = true;
      outcome.over_cap_head.assign(body, 0, std::min(body.size(), kOverCapHeadBytes));
    }
  }
  return outcome;
}

}  // namespace velk::daemon::cloud
