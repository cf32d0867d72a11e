// The reader of "cloud-claimed-jobs.json": whatever the file holds gives records or an error, and
// records that read write back, with the keys this build does not know, to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "common/redact.h"
#include "daemon/jobs/claimed_jobs.h"

namespace {

namespace jobs = velk::daemon::jobs;
namespace json = velk::common::json;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = jobs::parse_claimed_jobs(text);
  if (!records) {
    (void)velk::common::redact_quoted_values(records.error().text);
    return 0;
  }
  const std::string written = jobs::claimed_jobs_text(*records);
  auto again = jobs::parse_claimed_jobs(written);
  check(again.has_value());
  check(*again == *records);
  check(jobs::claimed_jobs_text(*again) == written);
  return 0;
}
