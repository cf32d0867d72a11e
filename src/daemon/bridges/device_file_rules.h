#pragma once
// The cloud file manager names what it touches by an access mode and a path. These are the rules
// that need no filesystem: the two modes and their spellings, path and name syntax, the display
// paths and root labels, and the component-wise checks of a real path against a root and against
// the virtual trees that full-filesystem mode never manages.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::bridges {

using foundation::Result;
using foundation::Status;

// "ondrel": confined to the Ondrel home root; "full": the whole filesystem.
enum class DeviceFileMode { Ondrel, Full };

inline constexpr std::size_t kMaxDeviceFilePathBytes = 4096;
inline constexpr std::size_t kMaxDeviceFileNameBytes = 255;
// Largest file a download reads or a write, create or upload decodes.
inline constexpr std::size_t kDeviceFileTransferLimit = 52'428'800;

// "ondrel" or "full".
std::string_view device_file_mode_text(DeviceFileMode mode);

// The trimmed spelling: "", "ondrel", "ondrelHome", "ondrel-home" or "full", "fullFilesystem",
// "full-filesystem"; anything else fails with "unsupported file access mode '{}'".
Result<DeviceFileMode> normalize_device_file_mode(std::string_view mode);

// The display path: Ondrel mode relative ("a/b", "" for the root), full mode absolute ("/a/b",
// "/" for the root). Trimmed, backslashes taken as slashes, repeated slashes and "." dropped;
// refuses over 4096 bytes, a NUL byte, an absolute Ondrel path and any "..", in that order.
Result<std::string> normalize_device_file_path(DeviceFileMode mode, std::string_view path);

// A single path segment of 1 to 255 bytes once trimmed, neither "." nor "..", without "/", "\"
// or NUL; else "file names must be a single path segment".
Status validate_device_file_name(std::string_view name);

// "Full filesystem"; in Ondrel mode "Velk Data" for ".velk_data" and below it, else "ONDREL_HOME".
std::string_view device_file_root_label(DeviceFileMode mode, std::string_view display_path);

// The display path without its last name; the root is its own parent.
Result<std::string> device_file_parent_path(std::string_view mode, std::string_view path);

// `path` equals `root` or lies below it, compared component by component; else
// "resolved path escapes the Ondrel Home root".
Status ensure_path_inside_root(const std::filesystem::path& root, const std::filesystem::path& path);

// Refuses a path equal to or below "/dev", "/proc", "/run" or "/sys" (checked in that order),
// naming the tree: "refusing to manage restricted virtual filesystem path '{}'".
Status reject_restricted_full_filesystem_path(const std::filesystem::path& path);

}  // namespace velk::daemon::bridges
