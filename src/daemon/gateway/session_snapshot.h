#pragma once
// What a gateway turn created or changed in its session folder below the agent home: a snapshot
// of the folder's regular files (size and modification time) before and after the run, and the
// files that are new or different in the second. The walk lists no link and follows none.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "daemon/reports/turn_records.h"

namespace velk::daemon::gateway {

struct GatewaySessionFileSnapshotEntry {
  std::uint64_t modified_unix_ms = 0;  // 0 when unreadable or before the epoch
  std::uint64_t byte_count = 0;
  bool operator==(const GatewaySessionFileSnapshotEntry&) const = default;
};

// By path relative to the session folder ("sub/file.md"), in byte order.
using GatewaySessionFileSnapshot = std::map<std::string, GatewaySessionFileSnapshotEntry>;

// The folder ".velk_data/Sessions/{trimmed id}" below bridges::ensure_ondrel_home_root(). Empty
// for a blank id, ".", "..", an id with "/" or "\", and a folder that does not exist. A folder
// that resolves outside the home root fails with "resolved path escapes the Ondrel Home root";
// any failure of the walk (also an entry that vanished or became a link meanwhile) fails it all.
foundation::Result<GatewaySessionFileSnapshot> capture_gateway_session_file_snapshot_for_turn(
    std::string_view session_id);

// Adds every regular file below the open folder `folder_fd` to `snapshot`, keyed by `relative`
// joined with its path there. Sub-folders are opened below their parent's descriptor without
// following a link.
foundation::Status collect_gateway_session_file_snapshot(int folder_fd, const std::string& relative,
                                                         GatewaySessionFileSnapshot& snapshot);

// Files of `after` that `before` lacks or holds with another size or time, in byte order of
// their relative paths, as paths below the agent home.
std::vector<reports::CompleteGatewayTurnGeneratedFile> build_gateway_turn_generated_files(
    std::string_view session_id, const GatewaySessionFileSnapshot& before, const GatewaySessionFileSnapshot& after);

// The content type of the relative path's last component, by its ASCII-lower-cased extension.
std::string_view gateway_generated_file_content_type(std::string_view relative_path);

}  // namespace velk::daemon::gateway
