#pragma once
// Turning the outcome of one cloud request into a value or a CloudRequestError.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "daemon/cloud/cloud_http.h"
#include "daemon/cloud/cloud_request_error.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::cloud {

// The answer body as UTF-8 text, invalid sequences replaced by U+FFFD. The second form hands a
// valid body on without a copy (a file-operation claim can be tens of megabytes).
std::string cloud_body_text(std::string_view body_bytes);
std::string take_cloud_body_text(std::string&& body_bytes);

// Success for any status below 400; the body is not read.
CloudResult<void> read_no_content_cloud_response(const CloudHttpOutcome& outcome, std::string_view url);

namespace detail {
// `text` with every value the request carried replaced by "<redacted>": a cloud or proxy that
// echoes the request must not put the credential, claim token or access key into an error.
std::string redact_request_secrets(std::string text, std::span<const std::string> secrets);
// The transport failure or error answer of an outcome, if it is one.
std::optional<CloudRequestError> failed_outcome(const CloudHttpOutcome& outcome, std::string_view url);
CloudRequestError empty_body_error(std::string_view url, std::uint16_t status);
CloudRequestError undecodable_body_error(std::string_view url, std::uint16_t status, std::string_view strict_error,
                                         const std::optional<std::string>& lenient_error, std::string_view body);
void log_trailing_bytes(std::string_view url, std::uint16_t status, std::string_view strict_error,
                        std::size_t consumed_bytes, std::size_t body_len);
}  // namespace detail

// Decodes a success body as T: strictly first, then only its leading JSON value with a warning.
// Every error carries the status; none shows any of `secrets`. With `owner`, the string that
// `body_text` lies in and that the caller gives up, a strict read lets one long text of the record
// (a file's Base64 contents) take the body's buffer rather than a copy of it.
template <class T>
CloudResult<T> parse_lenient_json_response(std::string_view body_text, std::uint16_t status, std::string_view url,
                                           std::span<const std::string> secrets = {}, std::string* owner = nullptr) {
  const std::string_view text = foundation::trim_whitespace(body_text);
  if (text.empty()) return std::unexpected(detail::empty_body_error(url, status));
  auto strict = owner ? common::json::parse_record_taking<T>(*owner, text) : common::json::parse_record<T>(text);
  if (strict) return std::move(*strict);
  const std::string strict_error = detail::redact_request_secrets(std::move(strict.error().text), secrets);
  std::size_t consumed = 0;
  auto leading = common::json::parse_record_prefix<T>(text, consumed);
  if (leading) {
    detail::log_trailing_bytes(url, status, strict_error, consumed, text.size());
    return std::move(*leading);
  }
  return std::unexpected(detail::undecodable_body_error(
      url, status, strict_error, detail::redact_request_secrets(std::move(leading.error().text), secrets),
      detail::redact_request_secrets(std::string(text), secrets)));
}

// A JSON answer. With `none_on_204`, status 204 gives none without reading the body; without
// it the result always holds a record (204 reads its body like any other status).
template <class T>
CloudResult<std::optional<T>> read_json_cloud_response(CloudHttpOutcome outcome, std::string_view url,
                                                       bool none_on_204) {
  if (auto failure = detail::failed_outcome(outcome, url)) return std::unexpected(std::move(*failure));
  if (none_on_204 && outcome.status == 204) return std::optional<T>{};
  std::string body = take_cloud_body_text(std::move(outcome.body));
  auto record = parse_lenient_json_response<T>(body, outcome.status, url, outcome.secrets, &body);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<T>(std::move(*record));
}

}  // namespace velk::daemon::cloud
