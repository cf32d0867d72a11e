#pragma once
// Reading /proc/self/mountinfo: a mount's file system type and super options, and the layers an
// overlay is stacked on. The table is the kernel's, but the names in it (mount points, sources,
// layer folders) are whoever mounted them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::tunnel {

struct MountLine {
  std::string_view type;           // "ext4", "overlay", "fuse.sshfs" ...
  std::string_view super_options;  // as the table shows them: octal escapes kept
};

// The line of mount `id` (the id the table shows) in a mountinfo text; none when it is not there
// or is not whole.
std::optional<MountLine> find_mount(std::string_view table, std::uint64_t id);

// The folders an overlay is made of, from its super options: its lower layers (`lowerdir=`, a
// ':'-separated list, or one `lowerdir+=`/`datadir+=` each), then `upperdir=` and `workdir=`,
// each unescaped. None when no lower layer is named.
std::optional<std::vector<std::string>> overlay_layers(std::string_view super_options);

}  // namespace velk::tunnel
