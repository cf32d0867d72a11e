#include "daemon/cloud/device_registration.h"

#include <array>

#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/cloud_url.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/cloud/unsigned_cloud_post.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/unix_time.h"

namespace velk::daemon::cloud {

CloudResult<DeviceRegistrationResponse> post_register_device(const foundation::CloudSyncConfig& config,
                                                             const CloudRegistrationPayload& payload) {
  const std::string url =
      cloud_endpoint_url(config.api_base_url, cloud_endpoint(CloudEndpointId::Register).path_template);
  auto body = serialize_cloud_request_body(DeviceRegistrationRequest::from_payload(payload), url);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::array<CloudHttpHeader, 4> headers{{{"Accept", "application/json"},
                                                {"Content-Type", "application/json"},
                                                {"X-Velk-Prototype-Access", config.prototype_access_key},
                                                {"User-Agent", kCloudUserAgent}}};
  const auto outcome = send_unsigned_cloud_post(config, url, headers, *body, config.prototype_access_key);
  return read_secret_bearing_answer<DeviceRegistrationResponse>(outcome, url);
}

bool is_registration_conflict(const CloudRequestError& error) { return error.status == 409; }

void apply_registration_response(CloudBridgeState& state, const DeviceRegistrationResponse& answer) {
  state.device_id = answer.device_id;
  state.device_name = answer.device_name;
  state.claim_code = answer.claim_code;
  state.claim_state = answer.claim_state;
  state.claim_token = answer.claim_token;
  state.credential_exchange_path = answer.credential_exchange_path;
  state.registered_at_unix = foundation::parse_iso_to_unix(answer.registered_at_iso);
  state.last_error.reset();
  state.already_registered = false;
}

foundation::Result<RegistrationOutcome> register_device(const foundation::CloudSyncConfig& config,
                                                        CloudBridgeState& state,
                                                        const CloudRegistrationPayload& payload) {
  const CloudBridgeState base = state;
  state.last_registration_attempt_unix = foundation::now_unix_seconds();
  auto answer = post_register_device(config, payload);
  if (answer) {
    apply_registration_response(state, *answer);
    return RegistrationOutcome::Registered;
  }
  if (!is_registration_conflict(answer.error())) return foundation::fail_message(std::move(answer.error().message));
  state.already_registered = true;
  state.last_error = std::string(kRegistrationConflictLastError);
  (void)save_cloud_bridge_state_changes(config.bridge_state_path, base, state);
  foundation::log::warn(kRegistrationConflictWarning);
  return RegistrationOutcome::Conflict;
}

}  // namespace velk::daemon::cloud
