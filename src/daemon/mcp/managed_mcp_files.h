#pragma once
// The managed MCP files in the agent runtime's tree: where each lies, the records they hold, and
// how they are written (0600 from creation, in 0700 folders) and read back (only the manifest).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/mcp/mcp_descriptor.h"
#include "provisioner/provisioner_paths.h"

namespace velk::daemon::mcp {

inline constexpr std::string_view kManagedBy = "velk-cloud";
inline constexpr std::string_view kMcpCredentialAlgorithm = "XChaCha20-Poly1305";
inline constexpr std::string_view kManagedMcpManifestFileName = "velk-managed-mcp-servers.json";

struct OndrelMcpCredentialRef {
  std::string token_ref;
  std::string encrypted_token_path;
  std::string key_path;
  std::string algorithm;
  bool operator==(const OndrelMcpCredentialRef&) const = default;
};

struct OndrelMcpSkillRegistration {
  std::string name;  // also the base of the skill and prompt file names
  std::string description;
  std::string server_id;
  std::string system_prompt_addition;
  std::vector<std::string> tools;
  bool operator==(const OndrelMcpSkillRegistration&) const = default;
};

struct OndrelMcpServerFile {
  OndrelMcpServerDescriptor mcp_server;
  std::string managed_by;
  std::uint64_t updated_at_unix = 0;
  std::string key_prefix;
  bool required = false;
  std::optional<OndrelMcpCredentialRef> credential;  // written as null when none
  std::optional<OndrelMcpSkillRegistration> skill;   // left out when none
  bool operator==(const OndrelMcpServerFile&) const = default;
};

struct OndrelManagedMcpConfigManifest {
  std::string managed_by;
  std::uint64_t updated_at_unix = 0;
  std::vector<OndrelMcpServerFile> servers;  // in job-payload order
  bool operator==(const OndrelManagedMcpConfigManifest&) const = default;
};

// One server's API key at rest; written only, the agent runtime reads it.
struct EncryptedMcpCredential {
  std::uint16_t version = 1;
  std::string algorithm;
  std::string key_id;
  std::string token_ref;
  std::string nonce;       // Base64
  std::string ciphertext;  // Base64, tag included
  bool operator==(const EncryptedMcpCredential&) const = default;
};

// The server id's file stem: white space trimmed, each character other than an ASCII letter,
// digit, "-" or "_" replaced by "-", leading and trailing "-" removed; "managed-mcp-server" when
// nothing is left.
std::string managed_mcp_file_stem(std::string_view server_id);

// The configuration folder's "mcp-servers/{stem}.json".
std::filesystem::path managed_mcp_server_config_path(const std::filesystem::path& config_dir,
                                                     std::string_view server_id);

// The folders and files of the managed MCP configuration below one setup root.
struct ManagedMcpLayout {
  std::filesystem::path config_dir;
  std::filesystem::path server_dir;   // config/mcp-servers
  std::filesystem::path skills_dir;   // config/skills
  std::filesystem::path prompts_dir;  // config/system-prompts
  std::filesystem::path secrets_dir;  // runtime secrets folder
  std::filesystem::path manifest_path;
  std::filesystem::path key_path;  // the secret-bundle key file

  static ManagedMcpLayout from_paths(const provisioner::ProvisionerPaths& paths);
  // Only the configuration folder's part (no secrets folder, no key file).
  static ManagedMcpLayout from_config_dir(const std::filesystem::path& config_dir);

  std::filesystem::path server_file(std::string_view server_id) const;
  std::filesystem::path secret_file(std::string_view server_id) const;  // secrets/mcp-{stem}.json
  std::filesystem::path skill_file(std::string_view skill_name) const;  // skills/{name}.json
  std::filesystem::path prompt_file(std::string_view skill_name) const;  // system-prompts/{name}.md

  // The same files by their names in their folders.
  static std::string server_file_name(std::string_view server_id);  // {stem}.json
  static std::string secret_file_name(std::string_view server_id);  // mcp-{stem}.json
  static std::string skill_file_name(std::string_view skill_name);  // {name}.json
  static std::string prompt_file_name(std::string_view skill_name);  // {name}.md
};

// A skill name is used as a file name as it stands, unless it could leave its folder: ".", ".."
// or a name with "/", "\" or a NUL character.
bool is_safe_skill_name(std::string_view skill_name);

// is_safe_skill_name for a name read back from the manifest at `manifest_path` (an older or
// altered one); an unsafe name is logged as a warning naming the manifest.
bool is_safe_manifest_skill_name(std::string_view skill_name, const std::filesystem::path& manifest_path);

// Creates the folder with its missing parents (default permissions), then sets the folder itself
// to 0700. The folders are walked from "/" without following a link that an agent account could
// have planted (descriptor_paths.h: open_folder_refusing_planted_links): such a link, also in the
// folder's own place, is refused, never followed to make a folder or set a mode.
foundation::Status ensure_private_folder(const std::filesystem::path& folder);

// ensure_private_folder, handing back the folder opened: the files written into it later
// (write_private_file_at) take no walk.
foundation::Result<foundation::FileDescriptor> open_private_folder(const std::filesystem::path& folder);

// Writes the whole file through "{name}.tmp" beside it ("x.json" -> "x.json.tmp"), created 0600,
// synced, then renamed over the target, all in the folder reached as ensure_private_folder reaches
// it (missing folders made); a target that already holds these bytes, 0600 and the daemon's own,
// is left as it is. Failures are `Io`, a planted link the refusal.
foundation::Status write_private_file(const std::filesystem::path& target, std::string_view bytes);

// write_private_file into `dir_fd`, the target's folder already opened (open_private_folder):
// only the target's file name is used.
foundation::Status write_private_file_at(int dir_fd, const std::filesystem::path& target, std::string_view bytes);

// The manifest's text; none when its metadata cannot be read. A read failure is `Io`.
foundation::Result<std::optional<std::string>> read_managed_mcp_manifest_text(const std::filesystem::path& path);

// The manifest from its text; a failure is `Json`, its detail() the reader's text (position included).
foundation::Result<OndrelManagedMcpConfigManifest> parse_managed_mcp_manifest(std::string_view text);

}  // namespace velk::daemon::mcp

template <>
struct velk::common::json::Record<velk::daemon::mcp::OndrelMcpCredentialRef> {
  using R = velk::daemon::mcp::OndrelMcpCredentialRef;
  static constexpr std::string_view name = "OndrelMcpCredentialRef";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("tokenRef", &R::token_ref), required("encryptedTokenPath", &R::encrypted_token_path),
                      required("keyPath", &R::key_path), required("algorithm", &R::algorithm)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::mcp::OndrelMcpSkillRegistration> {
  using R = velk::daemon::mcp::OndrelMcpSkillRegistration;
  static constexpr std::string_view name = "OndrelMcpSkillRegistration";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("name", &R::name), required("description", &R::description),
                      required("serverId", &R::server_id),
                      required("systemPromptAddition", &R::system_prompt_addition), required("tools", &R::tools)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::mcp::OndrelMcpServerFile> {
  using R = velk::daemon::mcp::OndrelMcpServerFile;
  static constexpr std::string_view name = "OndrelMcpServerFile";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("mcpServer", &R::mcp_server),
                      required("managedBy", &R::managed_by),
                      required("updatedAtUnix", &R::updated_at_unix),
                      required("keyPrefix", &R::key_prefix),
                      required("required", &R::required),
                      listed_nullable("credential", &R::credential),
                      listed_optional("skill", &R::skill)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::mcp::OndrelManagedMcpConfigManifest> {
  using R = velk::daemon::mcp::OndrelManagedMcpConfigManifest;
  static constexpr std::string_view name = "OndrelManagedMcpConfigManifest";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("managedBy", &R::managed_by), required("updatedAtUnix", &R::updated_at_unix),
                      required("servers", &R::servers)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::mcp::EncryptedMcpCredential> {
  using R = velk::daemon::mcp::EncryptedMcpCredential;
  static constexpr std::string_view name = "EncryptedMcpCredential";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("version", &R::version),     required("algorithm", &R::algorithm),
                      required("keyId", &R::key_id),        required("tokenRef", &R::token_ref),
                      required("nonce", &R::nonce),         required("ciphertext", &R::ciphertext)};
  }
};
