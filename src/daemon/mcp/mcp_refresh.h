#pragma once
// The "refresh-mcp-credential" job: replaces the whole managed MCP configuration from the cloud's
// payload (encrypted secrets, server, skill and prompt files, the manifest), removes the files of
// dropped servers and restarts the agent runtime's gateway.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/mcp/managed_mcp_files.h"
#include "daemon/mcp/mcp_descriptor.h"
#include "provisioner/provisioner_paths.h"

namespace velk::daemon::mcp {

inline constexpr std::string_view DEFAULT_MCP_SKILL_DESCRIPTION =
    "Access attested context tools (applications, agents, tags, sessions, documents, teams) via velk Cloud MCP.";
inline constexpr std::string_view kDefaultMcpTokenRef = "mcp-key";
inline constexpr std::string_view kOndrelGatewayUnit = "velk-ondrel-gateway.service";

// One entry of the payload's "servers".
struct ManagedMcpServerPayload {
  std::string key_prefix;
  std::string secret;  // the server's API key
  bool is_required = false;
  OndrelMcpServerDescriptor mcp_server;
  std::optional<std::string> skill_name;
  std::optional<std::string> skill_description;
  std::optional<std::string> system_prompt_addition;
};

// The job's "payload". "configPath" must be a text but is not used: every path comes from the
// setup root.
struct McpCredentialRefreshPayload {
  std::string config_path;
  std::vector<ManagedMcpServerPayload> servers;
};

// The job: reads the payload, writes the configuration below the setup root's "phase3" paths,
// restarts "velk-ondrel-gateway.service" (a failed restart is only a warning) and returns the
// manifest's path. The error text becomes the job's failure; it never quotes a payload string.
foundation::Result<std::filesystem::path> refresh_mcp_credential(const std::filesystem::path& setup_root,
                                                                 const std::optional<common::json::Value>& payload);

// Writes every server's files in payload order, then the manifest, then removes what the previous
// manifest listed and the new one does not. A server that fails its checks ends the write; the
// files of the servers before it stay, the manifest keeps its previous content. The manifest's
// state-file lock is held only while the manifest and the server, skill and prompt files are
// written into folders already opened; the secrets, the walks and the removal come outside it.
foundation::Status write_ondrel_mcp_config(const provisioner::ProvisionerPaths& paths,
                                           const std::filesystem::path& manifest_path,
                                           const std::vector<ManagedMcpServerPayload>& servers);

// Removes the server, secret, skill and prompt files of dropped servers and the old skill files of
// kept servers whose skill changed, but never a file that `written` (this job's records) names.
// Each is the name the daemon derives for it (the server id's stem, a skill name that stays in
// its folder), removed relative to its folder of `layout`; a path held in the previous manifest
// ("encryptedTokenPath") is never used. A missing file is fine; any other failure stops the
// removal (`Io`).
foundation::Status remove_stale_mcp_managed_artifacts(const ManagedMcpLayout& layout,
                                                      const std::optional<OndrelManagedMcpConfigManifest>& previous,
                                                      const std::vector<OndrelMcpServerFile>& written);

}  // namespace velk::daemon::mcp

template <>
struct velk::common::json::Record<velk::daemon::mcp::ManagedMcpServerPayload> {
  using R = velk::daemon::mcp::ManagedMcpServerPayload;
  static constexpr std::string_view name = "ManagedMcpServerPayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("keyPrefix", &R::key_prefix),
                      required("secret", &R::secret),
                      defaulted("isRequired", &R::is_required),
                      required("mcpServer", &R::mcp_server),
                      optional("skillName", &R::skill_name),
                      optional("skillDescription", &R::skill_description),
                      optional("systemPromptAddition", &R::system_prompt_addition)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::mcp::McpCredentialRefreshPayload> {
  using R = velk::daemon::mcp::McpCredentialRefreshPayload;
  static constexpr std::string_view name = "McpCredentialRefreshPayload";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("configPath", &R::config_path), required("servers", &R::servers)};
  }
};
