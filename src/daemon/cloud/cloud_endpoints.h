#pragma once
// The cloud's device API as data: one row per endpoint with its method, path template and
// answer kind. Every "{}" of a template takes an id as one path segment (encode_path_segment):
// an id of letters, digits and the like goes in as it is.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velk::daemon::cloud {

enum class AnswerKind {
  NoContent,      // any status below 400 is success; the body is not read
  Json,           // the body must decode as the record, 204 included
  JsonOrNoneOn204 // 204 gives no record and the body is not read
};

enum class CloudEndpointId {
  Register = 1,
  CredentialExchange,
  Telemetry,
  JobClaimNext,
  JobDeviceStatus,
  SupportBundleIngest,
  GatewayTurnClaimNext,
  GatewayTurnChunks,
  GatewayTurnComplete,
  GatewayTurnSignals,
  GatewayTurnOndrelRunId,
  OndrelSessionsSync,
  Tunnels,
  ShellSessionClaimNext,
  ShellSessionChunks,
  ShellSessionState,
  FileOperationClaimNext,
  FileOperationComplete,
};

struct CloudEndpoint {
  CloudEndpointId id;
  std::string_view method;
  // Empty for the credential exchange, whose path comes from the registration answer.
  std::string_view path_template;
  AnswerKind answer;
  bool is_signed;
};

inline constexpr std::array<CloudEndpoint, 18> kCloudEndpoints{{
    {CloudEndpointId::Register, "POST", "/api/v1/devices/register", AnswerKind::Json, false},
    {CloudEndpointId::CredentialExchange, "POST", "", AnswerKind::Json, false},
    {CloudEndpointId::Telemetry, "POST", "/api/v1/devices/{}/telemetry", AnswerKind::Json, true},
    {CloudEndpointId::JobClaimNext, "POST", "/api/v1/devices/{}/jobs/claim-next", AnswerKind::JsonOrNoneOn204, true},
    {CloudEndpointId::JobDeviceStatus, "POST", "/api/v1/devices/{}/jobs/{}/device-status", AnswerKind::Json, true},
    {CloudEndpointId::SupportBundleIngest, "POST", "/api/v1/devices/{}/support-bundles/ingest", AnswerKind::Json,
     true},
    {CloudEndpointId::GatewayTurnClaimNext, "POST", "/api/v1/devices/{}/gateway-turns/claim-next",
     AnswerKind::JsonOrNoneOn204, true},
    {CloudEndpointId::GatewayTurnChunks, "POST", "/api/v1/devices/{}/gateway-turns/{}/chunks", AnswerKind::NoContent,
     true},
    {CloudEndpointId::GatewayTurnComplete, "POST", "/api/v1/devices/{}/gateway-turns/{}/complete",
     AnswerKind::NoContent, true},
    {CloudEndpointId::GatewayTurnSignals, "GET", "/api/v1/devices/{}/gateway-turns/{}/signals",
     AnswerKind::JsonOrNoneOn204, true},
    {CloudEndpointId::GatewayTurnOndrelRunId, "PUT", "/api/v1/devices/{}/gateway-turns/{}/ondrel-run-id",
     AnswerKind::NoContent, true},
    {CloudEndpointId::OndrelSessionsSync, "POST", "/api/v1/devices/{}/ondrel/sessions/sync", AnswerKind::NoContent,
     true},
    {CloudEndpointId::Tunnels, "GET", "/api/v1/devices/{}/tunnels", AnswerKind::Json, true},
    {CloudEndpointId::ShellSessionClaimNext, "POST", "/api/v1/devices/{}/shell-sessions/claim-next",
     AnswerKind::JsonOrNoneOn204, true},
    {CloudEndpointId::ShellSessionChunks, "POST", "/api/v1/devices/{}/shell-sessions/{}/chunks",
     AnswerKind::NoContent, true},
    {CloudEndpointId::ShellSessionState, "POST", "/api/v1/devices/{}/shell-sessions/{}/state", AnswerKind::NoContent,
     true},
    {CloudEndpointId::FileOperationClaimNext, "POST", "/api/v1/devices/{}/files/operations/claim-next",
     AnswerKind::JsonOrNoneOn204, true},
    {CloudEndpointId::FileOperationComplete, "POST", "/api/v1/devices/{}/files/operations/{}/complete",
     AnswerKind::NoContent, true},
}};

const CloudEndpoint& cloud_endpoint(CloudEndpointId id);

// The most of an answer body a row reads. A file-operation claim carries a whole file of up to
// 50 MiB as Base64 inside its JSON, so its row reads up to 72 MiB; every other row 10 MiB.
inline constexpr std::size_t kFileOperationClaimAnswerBytes = 72 * 1024 * 1024;
std::size_t cloud_answer_cap(CloudEndpointId id);

// The template with each "{}" replaced, in order, by the next value as one path segment
// (encode_path_segment). The result is the path both signed and sent. Surplus placeholders
// stay as they are; surplus values are ignored.
std::string fill_path_template(std::string_view path_template, std::initializer_list<std::string_view> values);

}  // namespace velk::daemon::cloud
