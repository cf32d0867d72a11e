#include "daemon/telemetry/telemetry_post.h"

#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/signed_request.h"

namespace velk::daemon::telemetry {

using cloud::CloudResult;

CloudResult<DeviceTelemetryIngestResponse> post_telemetry(const foundation::CloudSyncConfig& config,
                                                          std::string_view device_id,
                                                          const DeviceTelemetryIngestRequest& request,
                                                          std::string_view credential) {
  const auto& endpoint = cloud::cloud_endpoint(cloud::CloudEndpointId::Telemetry);
  return cloud::signed_request_json<DeviceTelemetryIngestResponse>(
      config, endpoint.method, cloud::fill_path_template(endpoint.path_template, {device_id}), request, credential);
}

}  // namespace velk::daemon::telemetry
