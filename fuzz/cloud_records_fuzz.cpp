// Cloud answers as the device reads them: the body goes through the lenient reading (strict
// first, then the leading JSON value) as one of the cloud's records, chosen by the first byte.
// Whatever the body holds gives a record or an error that carries the status; a record that
// reads writes back to a text that reads strictly as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "daemon/apps/agent_compile_payload.h"
#include "daemon/apps/application_payloads.h"
#include "daemon/bridges/file_bridge_records.h"
#include "daemon/bridges/shell_bridge_records.h"
#include "daemon/cloud/cloud_response.h"
#include "daemon/foundation/log.h"
#include "daemon/gateway/turn_claim_records.h"
#include "daemon/jobs/device_job_payloads.h"
#include "daemon/reports/job_records.h"

namespace {

namespace apps = velk::daemon::apps;
namespace bridges = velk::daemon::bridges;
namespace cloud = velk::daemon::cloud;
namespace gateway = velk::daemon::gateway;
namespace jobs = velk::daemon::jobs;
namespace json = velk::common::json;
namespace reports = velk::daemon::reports;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void read_as(std::string_view body) {
  auto record = cloud::parse_lenient_json_response<T>(body, 200, "http://cloud.invalid/api");
  if (!record) {
    check(record.error().status == 200);
    return;
  }
  const std::string written = json::to_compact(*record);
  auto again = json::parse_record<T>(written);
  check(again.has_value());
  check(json::to_compact(*again) == written);
}

// Job payloads arrive inside the job as a generic value and are read from it; the same body
// also goes through the lenient reader like any answer.
template <class T>
void read_payload_as(std::string_view body) {
  read_as<T>(body);
  auto value = json::parse_value(body);
  if (!value) return;
  auto record = json::from_value<T>(*value);
  if (!record) return;
  const std::string written = json::to_compact(*record);
  auto again = json::parse_record<T>(written);
  check(again.has_value());
  check(json::to_compact(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = velk::daemon::foundation::log::set_filter("off");
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the record by its value modulo 64 ("@" is the first, "A" the second...),
  // so a seed keeps its record when records are added; other values wrap round the list.
  using Reader = void (*)(std::string_view);
  static constexpr Reader readers[] = {
      read_as<gateway::ClaimGatewayTurnResponse>,                          // @
      read_as<gateway::GatewayTurnSignalsResponse>,                        // A
      read_as<bridges::ClaimDeviceFileOperationResponse>,                  // B
      read_as<reports::CloudRemoteJob>,                                    // C
      read_as<apps::DeviceActiveTunnelsResponse>,                          // D
      read_payload_as<apps::CompileAgentJobPayload>,                       // E
      read_payload_as<apps::MaterializeApplicationPlaceholderJobPayload>,  // F
      read_payload_as<apps::DeleteApplicationJobPayload>,                  // G
      read_payload_as<apps::PublishApplicationJobPayload>,                 // H
      read_payload_as<apps::UnpublishApplicationJobPayload>,               // I
      read_payload_as<jobs::ConfigureSshAccessPayload>,                    // J
      read_payload_as<jobs::WalletMetadataPayload>,                        // K
      read_payload_as<jobs::ExecuteKanbanTaskPayload>,                     // L
      read_as<bridges::ClaimShellSessionCommandResponse>,                  // M
  };
  readers[(data[0] % 64) % std::size(readers)](body);
  return 0;
}
