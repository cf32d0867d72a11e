// Cloud answers as the device reads them: the body goes through the lenient reading (strict
// first, then the leading JSON value) as one of the cloud's records, chosen by the first byte.
// Whatever the body holds gives a record or an error that carries the status; a record that
// reads writes back to a text that reads strictly as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "daemon/bridges/file_bridge_records.h"
#include "daemon/bridges/shell_bridge_records.h"
#include "daemon/cloud/cloud_response.h"
#include "daemon/foundation/log.h"
#include "daemon/gateway/turn_claim_records.h"

namespace {

namespace bridges = velk::daemon::bridges;
namespace cloud = velk::daemon::cloud;
namespace gateway = velk::daemon::gateway;
namespace json = velk::common::json;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = velk::daemon::foundation::log::set_filter("off");
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: read_as<gateway::ClaimGatewayTurnResponse>(body); break;
    case 1: read_as<gateway::GatewayTurnSignalsResponse>(body); break;
    case 2: read_as<bridges::ClaimDeviceFileOperationResponse>(body); break;
    case 3: read_as<bridges::ClaimShellSessionCommandResponse>(body); break;
  }
  return 0;
}
