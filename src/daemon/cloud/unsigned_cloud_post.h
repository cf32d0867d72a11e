#pragma once
// The unsigned POSTs of a device that holds no credential yet: registration and the claim-token
// exchange. Their answers carry the claim token and the credential, so no error text built here
// ever shows the answer body or a quoted value of it.

#include <span>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "common/redact.h"
#include "daemon/cloud/cloud_http.h"
#include "daemon/cloud/cloud_request_error.h"
#include "daemon/cloud/cloud_response.h"
#include "daemon/foundation/daemon_settings.h"

namespace velk::daemon::cloud {

// Body preview in the decode-error texts of these calls.
inline constexpr std::string_view kRedactedBodyPreview = "<redacted>";

// POSTs `body` to `wire_url` with `headers` on a fresh client under the configured time limit.
// `secret` is the value the request carries (access key, claim token), kept out of error texts.
CloudHttpOutcome send_unsigned_cloud_post(const foundation::CloudSyncConfig& config, std::string_view wire_url,
                                          std::span<const CloudHttpHeader> headers, std::string_view body,
                                          std::string_view secret);

// The answer decoded as T like any JSON answer (204 reads its body too), with the body preview
// of the decode errors and quoted values of the reader errors redacted.
template <class T>
CloudResult<T> read_secret_bearing_answer(const CloudHttpOutcome& outcome, std::string_view url) {
  if (auto failure = detail::failed_outcome(outcome, url)) return std::unexpected(std::move(*failure));
  const std::string body = cloud_body_text(outcome.body);
  const std::string_view text = foundation::trim_whitespace(body);
  if (text.empty()) return std::unexpected(detail::empty_body_error(url, outcome.status));
  auto strict = common::json::parse_record<T>(text);
  if (strict) return std::move(*strict);
  const std::string strict_error =
      detail::redact_request_secrets(common::redact_quoted_values(strict.error().text), outcome.secrets);
  std::size_t consumed = 0;
  auto leading = common::json::parse_record_prefix<T>(text, consumed);
  if (leading) {
    detail::log_trailing_bytes(url, outcome.status, strict_error, consumed, text.size());
    return std::move(*leading);
  }
  return std::unexpected(detail::undecodable_body_error(url, outcome.status, strict_error,
                                                        detail::redact_request_secrets(
                                                            common::redact_quoted_values(leading.error().text),
                                                            outcome.secrets),
                                                        kRedactedBodyPreview));
}

}  // namespace velk::daemon::cloud
