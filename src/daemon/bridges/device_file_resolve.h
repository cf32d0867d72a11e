#pragma once
// Turning a request's mode and path into an opened object. Each resolution opens what it
// resolves and checks the real path read back from that descriptor (inside the Ondrel home root,
// or outside the virtual trees in full-filesystem mode); later steps work relative to the
// descriptor, so a folder swapped for a link after the check cannot redirect them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/bridges/device_file_rules.h"
#include "daemon/bridges/ondrel_home.h"

namespace velk::daemon::bridges {

// The roots of one file operation, each opened once, when first needed: the Ondrel home root
// (with its tree kept in place) or the filesystem root.
class DeviceFileScope {
 public:
  Result<const OpenedPath*> root(DeviceFileMode mode);

 private:
  std::optional<OpenedPath> ondrel_;
  std::optional<OpenedPath> full_;
};

// Where a new entry goes, or the entry to delete: its parent folder, opened with links followed
// and checked, and its last name, which is never followed.
struct DeviceFileTarget {
  OpenedPath parent;
  std::string name;
  std::filesystem::path path() const { return parent.real_path / name; }
};

// An existing object, links followed in every component, opened O_PATH (nothing of a special
// file runs), with its real path.
Result<OpenedPath> resolve_existing_device_file_path(DeviceFileScope& scope, std::string_view mode,
                                                     std::string_view path);

// The parent of a new target and its last name; the root itself fails with
// "a file or directory name is required".
Result<DeviceFileTarget> resolve_new_device_file_path(DeviceFileScope& scope, std::string_view mode,
                                                      std::string_view path);

// As a new target, but the root fails with "refusing to delete a file-manager root" and the
// entry itself must exist (its own metadata, a final link not followed).
Result<DeviceFileTarget> resolve_device_file_path_for_delete(DeviceFileScope& scope, std::string_view mode,
                                                             std::string_view path);

// Refuses an existing symbolic link at the target ("refusing to overwrite a symbolic link") and,
// in full-filesystem mode, a target inside a virtual tree. A missing target passes.
Status reject_unsafe_existing_write_target(DeviceFileMode mode, const DeviceFileTarget& target);

}  // namespace velk::daemon::bridges
