#include "daemon/bridges/file_bridge.h"

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/signed_request.h"

namespace velk::daemon::bridges {

using cloud::CloudEndpointId;

cloud::CloudResult<std::optional<ClaimDeviceFileOperationResponse>> claim_next_file_operation(
    const foundation::CloudSyncConfig& config, std::string_view device_id, std::string_view credential) {
  const auto& endpoint = cloud::cloud_endpoint(CloudEndpointId::FileOperationClaimNext);
  return cloud::signed_request_json_or_none<ClaimDeviceFileOperationResponse>(
      config, endpoint.method, cloud::fill_path_template(endpoint.path_template, {device_id}),
      common::json::Value::object(), credential, cloud::cloud_answer_cap(CloudEndpointId::FileOperationClaimNext));
}

cloud::CloudResult<void> post_file_operation_complete(const foundation::CloudSyncConfig& config,
                                                      std::string_view device_id, std::string_view operation_id,
                                                      const CompleteDeviceFileOperationRequest& completion,
                                                      std::string_view credential) {
  const auto& endpoint = cloud::cloud_endpoint(CloudEndpointId::FileOperationComplete);
  const std::string path = cloud::fill_path_template(endpoint.path_template, {device_id, operation_id});
  // The completion is already compact JSON; it is sent from where it was built.
  const auto outcome = cloud::send_signed_cloud_request(config, endpoint.method, path,
                                                        std::string_view(completion.json), credential, endpoint.answer);
  return cloud::read_no_content_cloud_response(outcome, cloud::cloud_endpoint_url(config.api_base_url, path));
}

foundation::Status tick_cloud_file_bridge(const foundation::RuntimeDaemonConfig& config) {
  auto identity = cloud::load_cloud_bridge_identity_state(config);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return {};
  auto& [device_id, state] = **identity;
  const foundation::CloudSyncConfig& cloud_config = *config.cloud;

  auto claimed = cloud::device_authenticated_cloud_call(cloud_config, state, [&](const std::string& credential) {
    return claim_next_file_operation(cloud_config, device_id, credential);
  });
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return {};

  const std::string operation_id = (*claimed)->operation_id;
  const CompleteDeviceFileOperationRequest completion = complete_claimed_file_operation(std::move(**claimed));
  claimed->reset();
  return cloud::device_authenticated_cloud_call(cloud_config, state, [&](const std::string& credential) {
    return post_file_operation_complete(cloud_config, device_id, operation_id, completion, credential);
  });
}

std::function<foundation::Status()> make_file_bridge_pass(foundation::RuntimeDaemonConfig config) {
  return [config = std::move(config)] { return tick_cloud_file_bridge(config); };
}

}  // namespace velk::daemon::bridges
