#include "daemon/cloud/credential_exchange.h"

#include <array>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "daemon/cloud/cloud_url.h"
#include "daemon/cloud/registration_records.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/cloud/unsigned_cloud_post.h"

namespace velk::daemon::cloud {

using foundation::DaemonError;
using foundation::Result;
using foundation::Status;

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host of a URL for an error text; never any user information written before it.
std::string url_host(std::string_view url_text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  const std::string text(url_text);
  char* host = nullptr;
  if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    std::string result(host);
    curl_free(host);
    return result;
  }
  const auto separator = url_text.find("://");
  std::string_view rest = separator == std::string_view::npos ? url_text : url_text.substr(separator + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

std::string url_scheme(std::string_view url_text) {
  const auto end = url_text.find("://");
  return std::string(end == std::string_view::npos ? std::string_view{} : url_text.substr(0, end));
}

}  // namespace

Result<std::string> credential_exchange_url(std::string_view api_base_url, std::string_view exchange_path) {
  std::string wire_url = cloud_wire_url(api_base_url, exchange_path);
  if (wire_url.starts_with("https://") || same_origin_redirect_allowed(api_base_url, wire_url)) return wire_url;
  return foundation::fail_message(
      fmt::format("claim-token exchange to {}://{} refused: not https and not the cloud's own origin",
                  url_scheme(wire_url), url_host(wire_url)));
}

Result<bool> exchange_device_credential_if_possible(const foundation::CloudSyncConfig& config,
                                                    CloudBridgeState& state) {
  if (!state.claim_token || !state.credential_exchange_path) return false;
  const std::string url = cloud_endpoint_url(config.api_base_url, *state.credential_exchange_path);
  auto wire_url = credential_exchange_url(config.api_base_url, *state.credential_exchange_path);
  if (!wire_url) return std::unexpected(std::move(wire_url.error()));

  auto body = serialize_cloud_request_body(DeviceCredentialExchangeRequest{*state.claim_token}, url);
  if (!body) return foundation::fail_message(body.error().message);
  const std::array<CloudHttpHeader, 3> headers{{{"Accept", "application/json"},
                                                {"Content-Type", "application/json"},
                                                {"User-Agent", kCloudUserAgent}}};
  const auto outcome = send_unsigned_cloud_post(config, *wire_url, headers, *body, *state.claim_token);
  auto answer = read_secret_bearing_answer<DeviceCredentialExchangeResponse>(outcome, url);
  if (!answer) {
    if (answer.error().status == 401 || answer.error().status == 403) return false;
    return foundation::fail_message(std::move(answer.error().message));
  }

  const CloudBridgeState base = state;
  state.device_credential = std::move(answer->device_credential);
  state.credential_header_name = std::move(answer->credential_header_name);
  state.claim_state = "claimed";
  state.last_error.reset();
  auto saved = save_cloud_bridge_state_changes(config.bridge_state_path, base, state);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return true;
}

Status clear_device_credential(const foundation::CloudSyncConfig& config, CloudBridgeState& state) {
  const auto dropped = std::move(state.device_credential);
  state.device_credential.reset();
  state.credential_header_name.reset();
  auto saved = update_cloud_bridge_state(config.bridge_state_path, state, [&](CloudBridgeState& file) {
    if (file.device_credential != dropped) return;
    file.device_credential.reset();
    file.credential_header_name.reset();
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

Result<bool> reload_device_credential_from_shared_state(const foundation::CloudSyncConfig& config,
                                                        CloudBridgeState& state) {
  auto file = reload_cloud_bridge_state(config.bridge_state_path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!file->device_credential) return false;
  if (state.device_credential == file->device_credential) return false;
  state.claim_state = std::move(file->claim_state);
  state.claim_token = std::move(file->claim_token);
  state.credential_exchange_path = std::move(file->credential_exchange_path);
  state.device_credential = std::move(file->device_credential);
  state.credential_header_name = std::move(file->credential_header_name);
  return true;
}

}  // namespace velk::daemon::cloud
