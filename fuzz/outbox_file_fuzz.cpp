// The outbox file reader: whatever the file holds gives an outbox or an error, an error text
// redacts without trouble, and an outbox that reads writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "daemon/outbox/outbox_file.h"

namespace {

namespace outbox = velk::daemon::outbox;
namespace json = velk::common::json;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto outbox = outbox::parse_cloud_outbox(text);
  if (!outbox) {
    (void)outbox::detail::without_file_text(outbox.error().text);
    return 0;
  }
  outbox::detail::drop_retry_records_without_entry(*outbox);
  for (const auto& entry : outbox->entries) {
    (void)outbox::cloud_outbox_entry_key(entry);
    (void)outbox::cloud_outbox_entry_queued_at(entry);
  }
  const std::string written = json::dump_pretty(outbox::cloud_outbox_to_json(*outbox));
  auto again = outbox::parse_cloud_outbox(written);
  check(again.has_value());
  check(again->entries.size() == outbox->entries.size());
  check(json::dump_pretty(outbox::cloud_outbox_to_json(*again)) == written);
  return 0;
}
