#include "daemon/cloud/cloud_response.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/text.h"

namespace velk::daemon::cloud {

std::string cloud_body_text(std::string_view body_bytes) { return foundation::decode_utf8_lossy(body_bytes); }

std::string take_cloud_body_text(std::string&& body_bytes) {
  if (common::is_valid_utf8(body_bytes)) return std::move(body_bytes);
  return foundation::decode_utf8_lossy(body_bytes);
}

namespace detail {

std::string redact_request_secrets(std::string text, std::span<const std::string> secrets) {
  static constexpr std::string_view kRedacted = "<redacted>";
  // Longest first, so a secret inside another is not left half shown. Servers trim header values,
  // so an echo may hold a secret without its surrounding blanks.
  std::vector<std::string_view> values;
  for (const auto& secret : secrets) {
    if (const auto value = foundation::trim_whitespace(secret); !value.empty()) values.push_back(value);
  }
  std::ranges::sort(values, [](auto a, auto b) { return a.size() > b.size(); });
  for (const auto value : values) {
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + kRedacted.size())) {
      text.replace(at, value.size(), kRedacted);
    }
  }
  return text;
}

std::optional<CloudRequestError> failed_outcome(const CloudHttpOutcome& outcome, std::string_view url) {
  if (outcome.transport_error) {
    return CloudRequestError{fmt::format("cloud request to {} failed: {}", url, *outcome.transport_error), {}};
  }
  if (outcome.status >= 400) {
    return CloudRequestError{fmt::format("cloud request to {} returned HTTP {}: {}", url, outcome.status,
                                         foundation::truncate_text(
                                             redact_request_secrets(cloud_body_text(outcome.body), outcome.secrets),
                                             160)),
                             outcome.status};
  }
  return std::nullopt;
}

CloudRequestError empty_body_error(std::string_view url, std::uint16_t status) {
  return {fmt::format("cloud request to {} returned HTTP {} with an empty body; expected JSON", url, status), status};
}

CloudRequestError undecodable_body_error(std::string_view url, std::uint16_t status, std::string_view strict_error,
                                         const std::optional<std::string>& lenient_error, std::string_view body) {
  const std::string preview = foundation::truncate_text(body, 200);
  if (!lenient_error) {
    return {fmt::format("failed to decode cloud response from {} (HTTP {}): strict error: {}; lenient parser "
                        "produced no value; body[:200]: {}",
                        url, status, strict_error, preview),
            status};
  }
  return {fmt::format("failed to decode cloud response from {} (HTTP {}): strict error: {}; lenient error: {}; "
                      "body[:200]: {}",
                      url, status, strict_error, *lenient_error, preview),
          status};
}

void log_trailing_bytes(std::string_view url, std::uint16_t status, std::string_view strict_error,
                        std::size_t consumed_bytes, std::size_t body_len) {
  foundation::log::warn("cloud response had trailing bytes after JSON; parsed the leading value leniently",
                        {{"url", std::string(url)},
                         {"status", std::to_string(status)},
                         {"strict_error", std::string(strict_error)},
                         {"consumed_bytes", std::to_string(consumed_bytes)},
                         {"body_len", std::to_string(body_len)}});
}

}  // namespace detail

CloudResult<void> read_no_content_cloud_response(const CloudHttpOutcome& outcome, std::string_view url) {
  if (auto failure = detail::failed_outcome(outcome, url)) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace velk::daemon::cloud
