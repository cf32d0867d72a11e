#pragma once
// The signed request procedure: URL, compact JSON body, body hash, nonce, timestamp, signature,
// the device headers in their fixed order, one fresh client, and the answer read by its kind.
// The typed calls of each subsystem are these templates with their endpoint row filled in.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json_record.h"
#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/cloud_http.h"
#include "daemon/cloud/cloud_request_error.h"
#include "daemon/cloud/cloud_response.h"
#include "daemon/cloud/cloud_url.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/foundation/version.h"

namespace velk::daemon::cloud {

inline constexpr std::string_view kCloudUserAgent = foundation::kUserAgent;

// The body of a request that has none (GET).
struct NoBody {};

// Compact JSON of any declared record or generic value; a generic object's keys come sorted.
template <class Body>
CloudResult<std::string> serialize_cloud_request_body(const Body& body, std::string_view url) {
  try {
    return common::json::to_compact(body);
  } catch (const std::exception& error) {
    return cloud_failure(fmt::format("failed to serialize cloud request body for {}: {}", url, error.what()));
  }
}

// Signs and sends already-serialised body bytes (none for GET) and returns the raw outcome.
CloudHttpOutcome send_signed_cloud_request(const foundation::CloudSyncConfig& config, std::string_view method,
                                           std::string_view path, const std::optional<std::string_view>& body, std::string_view credential,
                                           AnswerKind answer, std::size_t max_answer_bytes = kMaxCloudAnswerBodyBytes);

namespace detail {
template <class Body>
CloudResult<CloudHttpOutcome> send_signed(const foundation::CloudSyncConfig& config, std::string_view method,
                                          std::string_view path, const std::string& url, const Body& body,
                                          std::string_view credential, AnswerKind answer,
                                          std::size_t max_answer_bytes = kMaxCloudAnswerBodyBytes) {
  if constexpr (std::is_same_v<Body, NoBody>) {
    return send_signed_cloud_request(config, method, path, std::nullopt, credential, answer, max_answer_bytes);
  } else {
    auto bytes = serialize_cloud_request_body(body, url);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return send_signed_cloud_request(config, method, path, std::string_view(*bytes), credential, answer,
                                     max_answer_bytes);
  }
}
}  // namespace detail

// A row whose answer is "no content".
template <class Body = NoBody>
CloudResult<void> signed_request_no_content(const foundation::CloudSyncConfig& config, std::string_view method,
                                            std::string_view path, const Body& body, std::string_view credential) {
  const std::string url = cloud_endpoint_url(config.api_base_url, path);
  auto outcome = detail::send_signed(config, method, path, url, body, credential, AnswerKind::NoContent);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return read_no_content_cloud_response(*outcome, url);
}

// A row whose answer is a JSON record (204 included).
template <class Answer, class Body = NoBody>
CloudResult<Answer> signed_request_json(const foundation::CloudSyncConfig& config, std::string_view method,
                                        std::string_view path, const Body& body, std::string_view credential) {
  const std::string url = cloud_endpoint_url(config.api_base_url, path);
  auto outcome = detail::send_signed(config, method, path, url, body, credential, AnswerKind::Json);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto record = read_json_cloud_response<Answer>(std::move(*outcome), url, false);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(**record);
}

// A row whose answer is a JSON record, or none on 204.
template <class Answer, class Body = NoBody>
CloudResult<std::optional<Answer>> signed_request_json_or_none(const foundation::CloudSyncConfig& config,
                                                               std::string_view method, std::string_view path,
                                                               const Body& body, std::string_view credential,
                                                               std::size_t max_answer_bytes = kMaxCloudAnswerBodyBytes) {
  const std::string url = cloud_endpoint_url(config.api_base_url, path);
  auto outcome = detail::send_signed(config, method, path, url, body, credential, AnswerKind::JsonOrNoneOn204,
                                     max_answer_bytes);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return read_json_cloud_response<Answer>(std::move(*outcome), url, true);
}

// A signed POST whose answer is any JSON value (the support-bundle ingest).
template <class Body>
CloudResult<common::json::Value> post_json_signed(const foundation::CloudSyncConfig& config, std::string_view path,
                                                  const Body& body, std::string_view credential) {
  return signed_request_json<common::json::Value>(config, "POST", path, body, credential);
}

}  // namespace velk::daemon::cloud
