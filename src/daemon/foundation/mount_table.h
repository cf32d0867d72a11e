#pragma once
// The process's mount table (/proc/self/mountinfo): where file systems are mounted, learned from
// the kernel's list rather than by a lookup on the mount point, which a file system that waits for
// its server (FUSE, NFS) would hold up. The table is the kernel's, but the names in it (mount points,
// sources, an overlay's layer folders) are whoever mounted them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::daemon::foundation {

// Far above a mount table with thousands of mounts.
inline constexpr std::size_t kMountTableLimit = std::size_t{8} << 20;

// One line of a mountinfo text: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE ...".
struct MountLine {
  std::uint64_t id = 0;    // the id the table shows (a new mount may get it again)
  std::string point;       // the mount point as the process sees it, "\040"-style escapes decoded
  std::string_view type;   // the file system type: "ext4", "overlay", "fuse.sshfs" ...
  std::string_view super_options;  // as the table shows them: octal escapes kept
};

// The line read; none for a line without that form.
std::optional<MountLine> parse_mount_line(std::string_view line);

// The line of mount `id` (the id the table shows) in a mountinfo text; none when it is not there
// or is not whole.
std::optional<MountLine> find_mount(std::string_view table, std::uint64_t id);

// The folders an overlay is made of, from its super options: its lower layers (`lowerdir=`, a
// ':'-separated list, or one `lowerdir+=`/`datadir+=` each), then `upperdir=` and `workdir=`,
// each unescaped. None when no lower layer is named.
std::optional<std::vector<std::string>> overlay_layers(std::string_view super_options);

// /proc/self/mountinfo whole (its mount points are named below this process's root, in its mount
// namespace); none when it cannot be read or is over kMountTableLimit.
std::optional<std::string> read_mount_table();

// The mount points of `table` at or below `folder` (absolute, as the kernel names paths), each as
// its path below `folder` ("" for `folder` itself, "a/b" for `folder`/a/b), in table order.
std::vector<std::string> mount_points_within(std::string_view table, std::string_view folder);

}  // namespace velk::daemon::foundation
