#include "daemon/mcp/mcp_refresh.h"

#include <cerrno>
#include <map>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "common/redact.h"
#include "daemon/foundation/command_runner.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_lock.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/mcp/mcp_secret_key.h"
#include "daemon/mcp/required_mcp_prompt.h"

namespace velk::daemon::mcp {
namespace {

namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::fail;
using foundation::fail_message;
using foundation::trim_whitespace;

constexpr std::string_view kJobErrorPrefix = "refresh-mcp-credential job payload ";

DaemonError payload_error(std::string_view what) {
  return DaemonError::message(std::string(kJobErrorPrefix) + std::string(what));
}

// The trimmed text, none when nothing is left.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

struct CheckedServer {
  std::string id;
  std::string token_ref;
  std::string secret;
  std::optional<OndrelMcpSkillRegistration> skill;
};

// The checks of one server, in their order, before any of its files is written.
foundation::Result<CheckedServer> check_server(const ManagedMcpServerPayload& server) {
  const OndrelMcpServerDescriptor& descriptor = server.mcp_server;
  CheckedServer checked;
  checked.id = std::string(trim_whitespace(descriptor.id));
  if (checked.id.empty()) return fail(payload_error("included an MCP server without an id"));
  if (trim_whitespace(descriptor.name).empty()) {
    return fail(payload_error("included an MCP server without a name"));
  }
  if (trim_whitespace(descriptor.endpoint).empty()) {
    return fail(payload_error("included an MCP server without an endpoint"));
  }
  checked.token_ref = non_blank(descriptor.auth.token_ref).value_or(std::string(kDefaultMcpTokenRef));
  checked.secret = std::string(trim_whitespace(server.secret));
  if (checked.secret.empty()) return fail(payload_error("included an MCP server without a secret"));

  // A server has a skill when it has a skill name and a prompt: a required one always gets the
  // required prompt, another one needs an addition of its own.
  const std::optional<std::string> skill_name = non_blank(server.skill_name);
  if (!skill_name) return checked;
  std::optional<std::string> prompt =
      server.is_required ? std::optional<std::string>(ensure_required_mcp_system_prompt(server.system_prompt_addition))
                         : non_blank(server.system_prompt_addition);
  if (!prompt) return checked;
  // The name becomes a file name below the skills and prompts folders of a root process.
  if (!is_safe_skill_name(*skill_name)) {
    return fail(payload_error("included an MCP server with an unsafe skill name"));
  }
  checked.skill = OndrelMcpSkillRegistration{
      .name = *skill_name,
      .description = non_blank(server.skill_description).value_or(std::string(DEFAULT_MCP_SKILL_DESCRIPTION)),
      .server_id = descriptor.id,
      .system_prompt_addition = std::move(*prompt),
      .tools = descriptor.tools};
  return checked;
}

OndrelMcpServerDescriptor written_descriptor(const OndrelMcpServerDescriptor& received, const CheckedServer& checked) {
  OndrelMcpServerDescriptor d = received;
  d.id = checked.id;
  d.name = std::string(trim_whitespace(received.name));
  d.endpoint = std::string(trim_whitespace(received.endpoint));
  d.auth.type = std::string(trim_whitespace(received.auth.type));
  d.auth.token_ref = checked.token_ref;
  d.auth.header_name = non_blank(received.auth.header_name);
  return d;
}

OndrelMcpServerFile server_record(const ManagedMcpLayout& layout, const ManagedMcpServerPayload& server,
                                  CheckedServer checked, std::uint64_t now) {
  return OndrelMcpServerFile{
      .mcp_server = written_descriptor(server.mcp_server, checked),
      .managed_by = std::string(kManagedBy),
      .updated_at_unix = now,
      .key_prefix = std::string(trim_whitespace(server.key_prefix)),
      .required = server.is_required,
      .credential = OndrelMcpCredentialRef{.token_ref = checked.token_ref,
                                           .encrypted_token_path = foundation::path_text(layout.secret_file(checked.id)),
                                           .key_path = foundation::path_text(layout.key_path),
                                           .algorithm = std::string(kMcpCredentialAlgorithm)},
      .skill = std::move(checked.skill)};
}

// The folders of the files the repair meets too, made and opened before the manifest's lock is
// taken: under it, the files are written into them without a walk from "/".
struct ConfigFolders {
  foundation::FileDescriptor servers;
  foundation::FileDescriptor skills;
  foundation::FileDescriptor prompts;
};

foundation::Status write_server_files(const ManagedMcpLayout& layout, const ConfigFolders& folders,
                                      const OndrelMcpServerFile& record) {
  VELK_TRY(write_private_file_at(folders.servers.get(), layout.server_file(record.mcp_server.id),
                                 common::json::to_pretty(record)));
  if (!record.skill) return {};
  VELK_TRY(write_private_file_at(folders.skills.get(), layout.skill_file(record.skill->name),
                                 common::json::to_pretty(*record.skill)));
  return write_private_file_at(folders.prompts.get(), layout.prompt_file(record.skill->name),
                               record.skill->system_prompt_addition);
}

// The manifest now on disk; a failure to read or parse it is the job's failure.
foundation::Result<std::optional<OndrelManagedMcpConfigManifest>> stored_manifest(const fs::path& manifest_path) {
  auto text = VELK_TRY(read_managed_mcp_manifest_text(manifest_path));
  if (!text) return std::nullopt;
  auto parsed = parse_managed_mcp_manifest(*text);
  if (!parsed) {
    return fail_message("failed to parse existing managed MCP manifest " + manifest_path.string() + ": " +
                        parsed.error().detail());
  }
  return std::move(*parsed);
}

// One folder of the managed files, opened (without following a link in its place) when the
// first removal there comes. A missing folder has nothing to remove.
class RemovalFolder {
 public:
  explicit RemovalFolder(fs::path path) : path_(std::move(path)) {}

  void keep(std::string name) { kept_.insert(std::move(name)); }

  // Removes the name from the folder, unless this job wrote it; a missing file is fine.
  foundation::Status remove(const std::string& name) {
    if (kept_.contains(name)) return {};
    if (!opened_) {
      opened_ = true;
      // Reached as the writes reach it: a link planted on the way is refused, not followed.
      auto dir = foundation::open_folder_refusing_planted_links(path_, false);
      if (dir) {
        dir_ = std::move(*dir);
      } else if (dir.error().link || dir.error().error != ENOENT) {
        return fail(dir.error().to_error());
      }
    }
    if (!dir_) return {};
    if (::unlinkat(dir_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(DaemonError::io(errno));
    return {};
  }

 private:
  fs::path path_;
  std::set<std::string> kept_;
  bool opened_ = false;
  foundation::FileDescriptor dir_;
};

// Removes only names the daemon derives itself (the id's stem, a safe skill name), each in its
// own folder, never a path the previous manifest holds; the files this job's records name, and
// the manifest, are kept.
class StaleRemoval {
 public:
  StaleRemoval(const ManagedMcpLayout& layout, const std::vector<OndrelMcpServerFile>& written)
      : layout_(layout),
        servers_(layout.server_dir),
        secrets_(layout.secrets_dir),
        skills_(layout.skills_dir),
        prompts_(layout.prompts_dir) {
    servers_.keep(layout.manifest_path.filename().string());
    for (const OndrelMcpServerFile& record : written) {
      servers_.keep(ManagedMcpLayout::server_file_name(record.mcp_server.id));
      secrets_.keep(ManagedMcpLayout::secret_file_name(record.mcp_server.id));
      if (record.skill && is_safe_skill_name(record.skill->name)) {
        skills_.keep(ManagedMcpLayout::skill_file_name(record.skill->name));
        prompts_.keep(ManagedMcpLayout::prompt_file_name(record.skill->name));
      }
    }
  }

  foundation::Status remove_server(std::string_view id) {
    return servers_.remove(ManagedMcpLayout::server_file_name(id));
  }

  foundation::Status remove_secret(std::string_view id) {
    return secrets_.remove(ManagedMcpLayout::secret_file_name(id));
  }

  foundation::Status remove_skill(const OndrelMcpSkillRegistration& skill) {
    if (!is_safe_manifest_skill_name(skill.name, layout_.manifest_path)) return {};
    VELK_TRY(skills_.remove(ManagedMcpLayout::skill_file_name(skill.name)));
    return prompts_.remove(ManagedMcpLayout::prompt_file_name(skill.name));
  }

 private:
  const ManagedMcpLayout& layout_;
  RemovalFolder servers_;
  RemovalFolder secrets_;
  RemovalFolder skills_;
  RemovalFolder prompts_;
};

void restart_gateway() {
  auto restarted = foundation::run_systemctl_blocking("systemctl", {"restart", std::string(kOndrelGatewayUnit)});
  if (restarted) return;
  foundation::log::warn("Failed to restart Ondrel after refreshing managed MCP configuration",
                        {{"service", std::string(kOndrelGatewayUnit)},
                         {"detail", foundation::truncate_text(restarted.error().to_string(), 200)}});
}

}  // namespace

foundation::Status remove_stale_mcp_managed_artifacts(const ManagedMcpLayout& layout,
                                                      const std::optional<OndrelManagedMcpConfigManifest>& previous,
                                                      const std::vector<OndrelMcpServerFile>& written) {
  if (!previous) return {};
  std::map<std::string_view, const OndrelMcpServerFile*> by_id;
  for (const OndrelMcpServerFile& record : written) by_id.emplace(record.mcp_server.id, &record);
  StaleRemoval removal(layout, written);
  for (const OndrelMcpServerFile& old : previous->servers) {
    const auto kept = by_id.find(old.mcp_server.id);
    if (kept != by_id.end()) {
      const OndrelMcpServerFile& now = *kept->second;
      if (old.skill && (!now.skill || now.skill->name != old.skill->name)) VELK_TRY(removal.remove_skill(*old.skill));
      continue;
    }
    VELK_TRY(removal.remove_server(old.mcp_server.id));
    if (old.credential) VELK_TRY(removal.remove_secret(old.mcp_server.id));
    if (old.skill) VELK_TRY(removal.remove_skill(*old.skill));
  }
  return {};
}

foundation::Status write_ondrel_mcp_config(const provisioner::ProvisionerPaths& paths, const fs::path& manifest_path,
                                           const std::vector<ManagedMcpServerPayload>& servers) {
  ManagedMcpLayout layout = ManagedMcpLayout::from_paths(paths);
  layout.manifest_path = manifest_path;
  const foundation::FileDescriptor manifest_dir = VELK_TRY(open_private_folder(manifest_path.parent_path()));
  const std::uint64_t now = foundation::now_unix_seconds();
  // A manifest that does not parse fails the job before anything is written.
  VELK_TRY(stored_manifest(manifest_path));

  // Outside the manifest's lock, which the sync's repair takes on the tick: the checks, the
  // secrets (a folder the repair never reads) and the walks that make and open the folders. A
  // server that fails its checks ends the run there; the servers before it still get their files.
  std::vector<OndrelMcpServerFile> records;
  records.reserve(servers.size());
  std::optional<DaemonError> stopped;
  for (const ManagedMcpServerPayload& server : servers) {
    auto checked = check_server(server);
    if (!checked) {
      stopped = std::move(checked.error());
      break;
    }
    VELK_TRY(write_encrypted_mcp_credential(layout.secret_file(checked->id), layout.key_path, checked->token_ref,
                                            checked->secret));
    records.push_back(server_record(layout, server, std::move(*checked), now));
  }
  ConfigFolders folders;
  if (!records.empty()) {
    folders.servers = VELK_TRY(open_private_folder(layout.server_dir));
    folders.skills = VELK_TRY(open_private_folder(layout.skills_dir));
    folders.prompts = VELK_TRY(open_private_folder(layout.prompts_dir));
  }

  // Under the lock only the reads and writes the repair meets: the manifest replaced and the files
  // of the servers it names, so the repair writes the files of one manifest or the other.
  auto replaced = foundation::with_state_file_lock(
      manifest_path, [&]() -> foundation::Result<std::optional<OndrelManagedMcpConfigManifest>> {
        auto previous = VELK_TRY(stored_manifest(manifest_path));
        for (const OndrelMcpServerFile& record : records) VELK_TRY(write_server_files(layout, folders, record));
        if (stopped) return fail(std::move(*stopped));
        OndrelManagedMcpConfigManifest manifest{
            .managed_by = std::string(kManagedBy), .updated_at_unix = now, .servers = records};
        VELK_TRY(write_private_file_at(manifest_dir.get(), manifest_path, common::json::to_pretty(manifest)));
        return previous;
      });
  if (!replaced) return fail(std::move(replaced.error()));
  // The files of the replaced manifest that the new one does not name: the repair, which writes
  // only what the manifest on disk names, no longer writes them.
  return remove_stale_mcp_managed_artifacts(layout, *replaced, records);
}

foundation::Result<fs::path> refresh_mcp_credential(const fs::path& setup_root,
                                                    const std::optional<common::json::Value>& payload) {
  if (!payload) return fail(payload_error("was missing"));
  auto read = common::json::from_value<McpCredentialRefreshPayload>(*payload);
  // Reader texts quote the strings they choke on, and a mistyped field may hold an API key.
  if (!read) return fail(payload_error("was invalid: " + common::redact_quoted_values(read.error().text)));
  if (read->servers.empty()) return fail(payload_error("did not include any MCP servers"));

  const provisioner::ProvisionerPaths paths = provisioner::ProvisionerPaths::from_setup_root(setup_root);
  const fs::path manifest_path = ManagedMcpLayout::from_paths(paths).manifest_path;
  VELK_TRY(write_ondrel_mcp_config(paths, manifest_path, read->servers));
  restart_gateway();
  return manifest_path;
}

}  // namespace velk::daemon::mcp
