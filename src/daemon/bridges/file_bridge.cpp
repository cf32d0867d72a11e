#include "daemon/bridges/file_bridge.h"

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/log.h"

namespace velk::daemon::bridges {

using cloud::CloudEndpointId;

cloud::CloudResult<std::optional<ClaimedFileOperation>> claim_next_file_operation(
    const foundation::CloudSyncConfig& config, std::string_view device_id, std::string_view credential) {
  const auto& endpoint = cloud::cloud_endpoint(CloudEndpointId::FileOperationClaimNext);
  const std::string path = cloud::fill_path_template(endpoint.path_template, {device_id});
  auto outcome =
      cloud::send_signed_cloud_request(config, endpoint.method, path, std::string_view("{}"), credential,
                                       endpoint.answer, cloud::cloud_answer_cap(CloudEndpointId::FileOperationClaimNext));
  // The operation was claimed all the same: unless it is completed, it stays claimed for good.
  if (outcome.over_cap && outcome.status < 400) {
    if (auto id = common::json::leading_string_field(outcome.over_cap_head, "operationId")) {
      return OversizedFileOperation{std::move(*id)};
    }
  }
  auto claim = cloud::read_json_cloud_response<ClaimDeviceFileOperationResponse>(
      std::move(outcome), cloud::cloud_endpoint_url(config.api_base_url, path), true);
  if (!claim) return std::unexpected(std::move(claim.error()));
  if (!*claim) return std::nullopt;
  return std::move(**claim);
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

  std::string operation_id;
  CompleteDeviceFileOperationRequest completion;
  if (auto* oversized = std::get_if<OversizedFileOperation>(&**claimed)) {
    operation_id = std::move(oversized->operation_id);
    foundation::log::warn("velk Cloud file operation claim was over the answer cap; completing it as failed",
                          {{"operation_id", operation_id},
                           {"cap_bytes", std::to_string(cloud::cloud_answer_cap(CloudEndpointId::FileOperationClaimNext))}});
    completion = oversized_file_operation_completion();
  } else {
    auto& operation = std::get<ClaimDeviceFileOperationResponse>(**claimed);
    operation_id = operation.operation_id;
    completion = complete_claimed_file_operation(std::move(operation));
  }
  claimed->reset();
  return cloud::device_authenticated_cloud_call(cloud_config, state, [&](const std::string& credential) {
    return post_file_operation_complete(cloud_config, device_id, operation_id, completion, credential);
  });
}

std::function<foundation::Status()> make_file_bridge_pass(foundation::RuntimeDaemonConfig config) {
  return [config = std::move(config)] { return tick_cloud_file_bridge(config); };
}

}  // namespace velk::daemon::bridges
