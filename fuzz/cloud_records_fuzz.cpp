// The cloud's JSON answers as the daemon reads them: parse_lenient_json_response (strict, then
// the leading value alone) for each record the cloud sends. A record that reads must write and
// read back as the same record. Add each new cloud record to check_every_record below.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "daemon/bridges/file_bridge_records.h"
#include "daemon/cloud/cloud_response.h"

namespace {

namespace json = velk::common::json;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void check_record(std::string_view text) {
  auto read = velk::daemon::cloud::parse_lenient_json_response<T>(text, 200, "http://cloud.invalid/x");
  if (!read) {
    check(read.error().status == 200 && !read.error().message.empty());
    return;
  }
  const std::string compact = json::to_compact(*read);
  auto again = json::parse_record<T>(compact);
  check(again.has_value() && *again == *read);
}

void check_every_record(std::string_view text) {
  check_record<velk::daemon::bridges::ClaimDeviceFileOperationResponse>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_every_record(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
