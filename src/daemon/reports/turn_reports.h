#pragma once
// A gateway turn's cloud writes: one streamed chunk, the completion, and the run-id update
// after a steer restart. Each is one signed request whose answer is not read; the callers (the
// gateway turn, the outbox replay of queued chunks and completions) wrap them in
// device_authenticated_cloud_call and decide what a failure means.

#include <string>
#include <string_view>

#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/cloud_request_error.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/reports/turn_records.h"

namespace velk::daemon::reports {

// POST "/api/v1/devices/{device_id}/gateway-turns/{turn_id}/chunks".
inline cloud::CloudResult<void> post_gateway_turn_chunk(const foundation::CloudSyncConfig& config,
                                                        std::string_view device_id, std::string_view turn_id,
                                                        const StreamGatewayTurnChunkRequest& request,
                                                        std::string_view credential) {
  const std::string path = cloud::fill_path_template(
      cloud::cloud_endpoint(cloud::CloudEndpointId::GatewayTurnChunks).path_template, {device_id, turn_id});
  return cloud::signed_request_no_content(config, "POST", path, request, credential);
}

// POST "/api/v1/devices/{device_id}/gateway-turns/{turn_id}/complete".
inline cloud::CloudResult<void> complete_gateway_turn(const foundation::CloudSyncConfig& config,
                                                      std::string_view device_id, std::string_view turn_id,
                                                      const CompleteGatewayTurnRequest& request,
                                                      std::string_view credential) {
  const std::string path = cloud::fill_path_template(
      cloud::cloud_endpoint(cloud::CloudEndpointId::GatewayTurnComplete).path_template, {device_id, turn_id});
  return cloud::signed_request_no_content(config, "POST", path, request, credential);
}

// PUT "/api/v1/devices/{device_id}/gateway-turns/{turn_id}/ondrel-run-id" with {"ondrelRunId": run_id}.
inline cloud::CloudResult<void> put_gateway_turn_ondrel_run_id(const foundation::CloudSyncConfig& config,
                                                               std::string_view device_id, std::string_view turn_id,
                                                               std::string_view run_id, std::string_view credential) {
  const auto& endpoint = cloud::cloud_endpoint(cloud::CloudEndpointId::GatewayTurnOndrelRunId);
  const std::string path = cloud::fill_path_template(endpoint.path_template, {device_id, turn_id});
  common::json::Value body = common::json::Value::object();
  body["ondrelRunId"] = std::string(run_id);
  return cloud::signed_request_no_content(config, endpoint.method, path, body, credential);
}

}  // namespace velk::daemon::reports
