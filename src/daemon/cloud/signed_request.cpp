#include "daemon/cloud/signed_request.h"

#include <array>

#include "daemon/cloud/request_signing.h"
#include "daemon/foundation/request_signature.h"

namespace velk::daemon::cloud {

CloudHttpOutcome send_signed_cloud_request(const foundation::CloudSyncConfig& config, std::string_view method,
                                           std::string_view path, const std::optional<std::string_view>& body, std::string_view credential,
                                           AnswerKind answer, std::size_t max_answer_bytes) {
  const std::string_view body_bytes = body.value_or(std::string_view{});
  const std::string body_hash = foundation::sha256_hex_upper(body_bytes);
  const std::string nonce = generate_nonce();
  const std::string timestamp = signed_request_timestamp_now();
  const std::string signature =
      foundation::compute_request_signature(credential, method, path, body_hash, nonce, timestamp);

  std::array<CloudHttpHeader, 7> headers;
  std::size_t count = 0;
  headers[count++] = {"Accept", "application/json"};
  if (body) headers[count++] = {"Content-Type", "application/json"};
  headers[count++] = {"X-Velk-Device-Credential", credential};
  headers[count++] = {"X-Velk-Device-Signature", signature};
  headers[count++] = {"X-Velk-Device-Nonce", nonce};
  headers[count++] = {"X-Velk-Device-Timestamp", timestamp};
  headers[count++] = {"User-Agent", kCloudUserAgent};

  // The path is sent byte for byte as signed: its ids were encoded when they were filled in.
  const std::string wire_url = cloud_endpoint_url(config.api_base_url, path);
  return perform_cloud_http_request(CloudHttpRequest{
      .method = method,
      .wire_url = wire_url,
      .path_as_is = true,
      .headers = std::span<const CloudHttpHeader>(headers.data(), count),
      .body = body_bytes,
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.request_timeout),
      .answer = answer,
      .max_answer_bytes = max_answer_bytes,
      .secrets = std::span<const std::string_view>(&credential, 1),
  });
}

}  // namespace velk::daemon::cloud
