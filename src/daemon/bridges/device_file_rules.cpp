#include "daemon/bridges/device_file_rules.h"

#include <algorithm>
#include <array>
#include <vector>

#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::bridges {

using foundation::fail_message;

namespace {

constexpr std::string_view kEscapesRoot = "resolved path escapes the Ondrel Home root";

// A path as its root flag and its names; empty and "." components dropped.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;
};

Components components_of(std::string_view path) {
  Components out;
  out.absolute = path.starts_with('/');
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") out.names.push_back(name);
    at = slash + 1;
  }
  return out;
}

bool equal_or_below(const Components& path, const Components& root) {
  return path.absolute == root.absolute && path.names.size() >= root.names.size() &&
         std::equal(root.names.begin(), root.names.end(), path.names.begin());
}

}  // namespace

std::string_view device_file_mode_text(DeviceFileMode mode) {
  return mode == DeviceFileMode::Full ? "full" : "ondrel";
}

Result<DeviceFileMode> normalize_device_file_mode(std::string_view mode) {
  const std::string_view trimmed = foundation::trim_whitespace(mode);
  for (std::string_view spelling : {"", "ondrel", "ondrelHome", "ondrel-home"}) {
    if (trimmed == spelling) return DeviceFileMode::Ondrel;
  }
  for (std::string_view spelling : {"full", "fullFilesystem", "full-filesystem"}) {
    if (trimmed == spelling) return DeviceFileMode::Full;
  }
  return fail_message("unsupported file access mode '" + std::string(trimmed) + "'");
}

Result<std::string> normalize_device_file_path(DeviceFileMode mode, std::string_view path) {
  const bool full = mode == DeviceFileMode::Full;
  std::string text(foundation::trim_whitespace(path));
  std::replace(text.begin(), text.end(), '\\', '/');
  const std::string root = full ? "/" : "";
  if (text.empty()) return root;
  if (text.size() > kMaxDeviceFilePathBytes) return fail_message("file path is too long");
  if (text.find('\0') != std::string::npos) return fail_message("file path contains a NUL byte");
  if (text == ".") return root;
  const Components parts = components_of(text);
  if (parts.absolute && !full) return fail_message("Ondrel Home paths must be relative");
  if (std::ranges::find(parts.names, "..") != parts.names.end()) {
    return fail_message("file paths cannot contain traversal segments");
  }
  return root + foundation::joined(parts.names, "/");
}

Status validate_device_file_name(std::string_view name) {
  const std::string_view trimmed = foundation::trim_whitespace(name);
  const bool ok = !trimmed.empty() && trimmed.size() <= kMaxDeviceFileNameBytes && trimmed != "." && trimmed != ".." &&
                  trimmed.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!ok) return fail_message("file names must be a single path segment");
  return {};
}

std::string_view device_file_root_label(DeviceFileMode mode, std::string_view display_path) {
  if (mode == DeviceFileMode::Full) return "Full filesystem";
  if (display_path == ".velk_data" || display_path.starts_with(".velk_data/")) return "Velk Data";
  return "ONDREL_HOME";
}

Result<std::string> device_file_parent_path(std::string_view mode_text, std::string_view path) {
  auto mode = normalize_device_file_mode(mode_text);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto display = normalize_device_file_path(*mode, path);
  if (!display) return display;
  const std::size_t slash = display->rfind('/');
  if (slash == std::string::npos) return std::string();  // Ondrel: a single name or the root
  return display->substr(0, std::max<std::size_t>(slash, *mode == DeviceFileMode::Full ? 1 : 0));
}

Status ensure_path_inside_root(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (!equal_or_below(components_of(path.native()), components_of(root.native()))) return fail_message(std::string(kEscapesRoot));
  return {};
}

Status reject_restricted_full_filesystem_path(const std::filesystem::path& path) {
  const Components parts = components_of(path.native());
  for (std::string_view tree : {"/dev", "/proc", "/run", "/sys"}) {
    if (equal_or_below(parts, components_of(tree))) {
      return fail_message("refusing to manage restricted virtual filesystem path '" + std::string(tree) + "'");
    }
  }
  return {};
}

}  // namespace velk::daemon::bridges
