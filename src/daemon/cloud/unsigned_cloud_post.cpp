#include "daemon/cloud/unsigned_cloud_post.h"

#include <chrono>

namespace velk::daemon::cloud {

CloudHttpOutcome send_unsigned_cloud_post(const foundation::CloudSyncConfig& config, std::string_view wire_url,
                                          std::span<const CloudHttpHeader> headers, std::string_view body,
                                          std::string_view secret) {
  return perform_cloud_http_request(CloudHttpRequest{
      .method = "POST",
      .wire_url = wire_url,
      .headers = headers,
      .body = body,
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.request_timeout),
      .answer = AnswerKind::Json,
      .secrets = std::span<const std::string_view>(&secret, 1),
  });
}

}  // namespace velk::daemon::cloud
