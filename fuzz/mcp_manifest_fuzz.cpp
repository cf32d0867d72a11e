// The managed MCP readers: the manifest from its text (which must write and read back as the same
// manifest) and the refresh job's payload from a generic value, whose error text, once redacted
// for the job's failure, must quote nothing of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "common/redact.h"
#include "daemon/mcp/managed_mcp_files.h"
#include "daemon/mcp/mcp_refresh.h"

namespace {

namespace json = velk::common::json;
namespace mcp = velk::daemon::mcp;

void check(bool ok) {
  if (!ok) std::abort();
}

// Only the redaction marks may stand between double quotes.
bool quotes_nothing(std::string text) {
  const std::string mark = "\"<redacted>\"";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
  return text.find('"') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto manifest = mcp::parse_managed_mcp_manifest(text)) {
    const std::string pretty = json::to_pretty(*manifest);
    check(pretty.empty() || pretty.back() != '\n');
    auto again = mcp::parse_managed_mcp_manifest(pretty);
    check(again.has_value());
    check(json::to_pretty(*again) == pretty);
    for (const auto& server : manifest->servers) {
      const std::string stem = mcp::managed_mcp_file_stem(server.mcp_server.id);
      check(!stem.empty() && stem.front() != '-' && stem.back() != '-');
      check(stem.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
            std::string::npos);
    }
  } else {
    check(manifest.error().detail().find(" at line ") != std::string::npos);
  }

  if (auto value = json::parse_value(text)) {
    auto payload = json::from_value<mcp::McpCredentialRefreshPayload>(*value);
    if (!payload) check(quotes_nothing(velk::common::redact_quoted_values(payload.error().text)));
  }
  return 0;
}
