// The mount table reader of the tunnel's mount verdicts: a mount's line, and an overlay's layers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::uint64_t id : {std::uint64_t{1}, std::uint64_t{27}, std::uint64_t{48}}) {
    const auto line = velk::tunnel::find_mount(text, id);
    if (line && line->type.empty()) std::abort();
  }
  if (const auto layers = velk::tunnel::overlay_layers(text)) {
    if (layers->empty()) std::abort();
    for (const auto& layer : *layers) {
      if (layer.empty()) std::abort();
    }
  }
  return 0;
}
