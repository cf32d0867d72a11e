#pragma once
// The listing of one folder for the cloud file manager.

#include <cstddef>
#include <string>
#include <string_view>

#include "daemon/bridges/device_file_resolve.h"
#include "daemon/bridges/file_bridge_records.h"

namespace velk::daemon::bridges {

inline constexpr std::size_t kMaxListedEntries = 512;

// The first 512 entries in the order the system reads them, each described by its own metadata
// (a link is listed as "symlink", never followed), then sorted: folders first, then by lower-case
// name byte by byte, stably. Fails with "path is not a directory", on any entry that cannot be
// read, and on a name that is not a single path segment.
Result<DeviceFileListResponse> list_device_file_directory(DeviceFileScope& scope, std::string_view mode,
                                                          std::string_view path);

// The form names are compared in when sorted: every character lower-cased.
std::string lowercase_for_sorting(std::string_view name);

}  // namespace velk::daemon::bridges
