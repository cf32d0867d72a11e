#pragma once
// The servers and file readers the refresh job tests share.

#include <filesystem>
#include <string>

#include "common/json_record.h"
#include "daemon/mcp/managed_mcp_files.h"
#include "daemon/mcp/mcp_test_support.h"
#include "testing/temp_dir.h"

namespace velk::daemon::mcp::test_support {

inline ServerSpec attested() {
  return ServerSpec{.id = "velk-attested-context",
                    .name = "velk attested context",
                    .secret = "sk-attested-secret",
                    .is_required = true,
                    .skill_name = "velk-attested-context"};
}

inline ServerSpec plain(std::string id = "github") {
  return ServerSpec{.id = std::move(id), .name = "GitHub", .secret = "ghp-plain-secret"};
}

inline OndrelMcpServerFile read_server_file(const std::filesystem::path& path) {
  return json::parse_record<OndrelMcpServerFile>(testing::read_file(path)).value();
}

inline OndrelManagedMcpConfigManifest read_manifest(const ScratchDevice& device) {
  return parse_managed_mcp_manifest(testing::read_file(device.layout().manifest_path)).value();
}

}  // namespace velk::daemon::mcp::test_support
