// The mount table reader: /proc/self/mountinfo, whose mount points, sources and an overlay's layer
// folders other accounts may name (a FUSE mount of their own inside a project).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/foundation/mount_table.h"

namespace foundation = velk::daemon::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first_line = text.substr(0, text.find('\n'));
  if (auto line = foundation::parse_mount_line(first_line)) {
    // Decoding only ever shortens a mount point, which is always absolute.
    if (line->point.empty() || line->point.front() != '/' || line->point.size() > first_line.size()) std::abort();
  }
  for (std::string_view folder : {"/", "/srv/p", "/srv/p/"}) {
    for (const auto& below : foundation::mount_points_within(text, folder)) {
      if (below.starts_with('/') || below.size() > text.size()) std::abort();
    }
  }
  for (const std::uint64_t id : {std::uint64_t{1}, std::uint64_t{27}, std::uint64_t{48}}) {
    const auto line = foundation::find_mount(text, id);
    if (line && line->type.empty()) std::abort();
  }
  if (const auto layers = foundation::overlay_layers(text)) {
    if (layers->empty()) std::abort();
    for (const auto& layer : *layers) {
      if (layer.empty()) std::abort();
    }
  }
  return 0;
}
