#include "daemon/mcp/managed_mcp_files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/file_reader.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::mcp {
namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::fail;

namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

bool is_stem_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string managed_mcp_file_stem(std::string_view server_id) {
  const std::string_view trimmed = foundation::trim_whitespace(server_id);
  std::string stem;
  stem.reserve(trimmed.size());
  for (std::size_t at = 0; at < trimmed.size();) {
    const std::size_t length = foundation::utf8_char_length(trimmed, at);
    stem.push_back(length == 1 && is_stem_character(trimmed[at]) ? trimmed[at] : '-');
    at += length;
  }
  const std::size_t first = stem.find_first_not_of('-');
  if (first == std::string::npos) return "managed-mcp-server";
  return stem.substr(first, stem.find_last_not_of('-') - first + 1);
}

fs::path managed_mcp_server_config_path(const fs::path& config_dir, std::string_view server_id) {
  return config_dir / "mcp-servers" / ManagedMcpLayout::server_file_name(server_id);
}

ManagedMcpLayout ManagedMcpLayout::from_config_dir(const fs::path& config_dir) {
  ManagedMcpLayout layout;
  layout.config_dir = config_dir;
  layout.server_dir = config_dir / "mcp-servers";
  layout.skills_dir = config_dir / "skills";
  layout.prompts_dir = config_dir / "system-prompts";
  layout.manifest_path = layout.server_dir / kManagedMcpManifestFileName;
  return layout;
}

ManagedMcpLayout ManagedMcpLayout::from_paths(const provisioner::ProvisionerPaths& paths) {
  ManagedMcpLayout layout = from_config_dir(paths.runtime_config_dir);
  layout.secrets_dir = paths.runtime_secrets_dir;
  layout.key_path = paths.install_secrets_key_path;
  return layout;
}

fs::path ManagedMcpLayout::server_file(std::string_view server_id) const {
  return managed_mcp_server_config_path(config_dir, server_id);
}

fs::path ManagedMcpLayout::secret_file(std::string_view server_id) const {
  return secrets_dir / secret_file_name(server_id);
}

fs::path ManagedMcpLayout::skill_file(std::string_view skill_name) const {
  return skills_dir / skill_file_name(skill_name);
}

fs::path ManagedMcpLayout::prompt_file(std::string_view skill_name) const {
  return prompts_dir / prompt_file_name(skill_name);
}

std::string ManagedMcpLayout::server_file_name(std::string_view server_id) {
  return managed_mcp_file_stem(server_id) + ".json";
}

std::string ManagedMcpLayout::secret_file_name(std::string_view server_id) {
  return "mcp-" + managed_mcp_file_stem(server_id) + ".json";
}

std::string ManagedMcpLayout::skill_file_name(std::string_view skill_name) { return std::string(skill_name) + ".json"; }

std::string ManagedMcpLayout::prompt_file_name(std::string_view skill_name) { return std::string(skill_name) + ".md"; }

bool is_safe_skill_name(std::string_view skill_name) {
  return skill_name != "." && skill_name != ".." && skill_name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                        std::string_view::npos;
}

bool is_safe_manifest_skill_name(std::string_view skill_name, const fs::path& manifest_path) {
  if (is_safe_skill_name(skill_name)) return true;
  foundation::log::warn("Skipping a managed MCP skill whose name would leave its folder",
                        {{"manifest_path", manifest_path.string()}});
  return false;
}

foundation::Result<foundation::FileDescriptor> open_private_folder(const fs::path& folder) {
  // Walked from "/" and changed through its own descriptor: a link an agent account planted on
  // the way is refused, never followed to make or re-mode a folder elsewhere.
  auto dir = foundation::open_folder_refusing_planted_links(folder, true);
  if (!dir) return fail(dir.error().to_error());
  struct stat info {};
  if (::fstat(dir->get(), &info) != 0) return fail(DaemonError::io(errno));
  // Even a chmod to the same mode writes the folder's inode, and the repair runs every tick.
  if ((info.st_mode & 07777) != kPrivateFolderMode && ::fchmod(dir->get(), kPrivateFolderMode) != 0) {
    return fail(DaemonError::io(errno));
  }
  return std::move(*dir);
}

foundation::Status ensure_private_folder(const fs::path& folder) {
  VELK_TRY(open_private_folder(folder));
  return {};
}

foundation::Status write_private_file_at(int dir_fd, const fs::path& target, std::string_view bytes) {
  // "x.json" stages as "x.json.tmp", "x.md" as "x.md.tmp", "x.key" as "x.key.tmp".
  std::string staged_extension = target.extension().string();
  if (!staged_extension.empty()) staged_extension.erase(0, 1);
  staged_extension += ".tmp";
  return foundation::write_file_atomically_at(dir_fd, target.filename(), bytes,
                                              foundation::with_extension(target, staged_extension).filename(),
                                              kPrivateFileMode);
}

foundation::Status write_private_file(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto dir = foundation::open_folder_refusing_planted_links(parent, true);
  if (!dir) return fail(dir.error().to_error());
  return write_private_file_at(dir->get(), target, bytes);
}

foundation::Result<std::optional<std::string>> read_managed_mcp_manifest_text(const fs::path& path) {
  auto text = common::read_utf8_file_if_present(path);
  if (!text) return fail(DaemonError::io_text(std::move(text.error().text)));
  return std::move(*text);
}

foundation::Result<OndrelManagedMcpConfigManifest> parse_managed_mcp_manifest(std::string_view text) {
  auto manifest = common::json::parse_record<OndrelManagedMcpConfigManifest>(text);
  if (!manifest) return fail(DaemonError::json(std::move(manifest.error().text)));
  return std::move(*manifest);
}

}  // namespace velk::daemon::mcp
