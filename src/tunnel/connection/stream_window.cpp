#include "tunnel/connection/stream_window.h"

#include <algorithm>

namespace velk::tunnel {

StreamRoom StreamWindow::room(const StreamHold& hold, std::size_t filling, bool on_wire, Spill spill,
                              bool oldest) const {
  if (filling + kStreamLeastRoom > kStreamFragmentBytes) return {};
  // Its own next read, told already, is counted once: the room told again stands in for it.
  const std::size_t told_memory = hold.told_file ? 0 : hold.told;
  std::size_t room = 0;
  if (on_wire) {
    const std::size_t own = hold.memory - told_memory;
    const std::size_t others = memory_ - hold.memory;
    const std::size_t most = std::max(kStreamFragmentBytes, kStreamWindow - std::min(others, kStreamWindow));
    room = own < most ? most - own : 0;
  } else {
    const std::size_t held = memory_ - told_memory;
    room = held < kStreamReadersMemory ? kStreamReadersMemory - held : 0;
  }
  room = std::min(room, kStreamFragmentBytes - filling);
  if (room >= kStreamLeastRoom) return {.bytes = room};
  if (on_wire) return {};
  switch (spill) {
    case Spill::No:
      return {.go_live = true};
    case Spill::Wait:
      return {};
    case Spill::Yes:
      break;
  }
  const std::size_t filed = filed_ - (hold.told_file ? hold.told : 0);
  if (!oldest && filed + kStreamFragmentBytes > kTunnelSpillBytes) return {};
  return {.bytes = kStreamFragmentBytes, .to_file = true};
}

void StreamWindow::tell(StreamHold& hold, StreamRoom room) {
  appended(hold, 0, 0);
  hold.told = room.bytes;
  hold.told_file = room.to_file;
  (room.to_file ? hold.filed : hold.memory) += room.bytes;
  (room.to_file ? filed_ : memory_) += room.bytes;
}

void StreamWindow::appended(StreamHold& hold, std::size_t memory, std::size_t filed) {
  (hold.told_file ? hold.filed : hold.memory) -= hold.told;
  (hold.told_file ? filed_ : memory_) -= hold.told;
  hold.told = 0;
  hold.told_file = false;
  hold.memory += memory;
  memory_ += memory;
  hold.filed += filed;
  filed_ += filed;
}

void StreamWindow::written(StreamHold& hold, std::size_t bytes) {
  hold.memory -= bytes;
  memory_ -= bytes;
}

void StreamWindow::read_back(StreamHold& hold, std::size_t bytes) {
  hold.filed -= bytes;
  filed_ -= bytes;
}

void StreamWindow::socket_holds(std::size_t bytes) {
  bytes = std::min(bytes, kSocketHeldInWindow);
  memory_ = memory_ - socket_ + bytes;
  socket_ = bytes;
}

void StreamWindow::release(StreamHold& hold) {
  memory_ -= hold.memory;
  filed_ -= hold.filed;
  hold = {};
}

}  // namespace velk::tunnel
