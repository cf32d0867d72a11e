#include "tunnel/wire/frame_buffers.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace velk::tunnel {

namespace {

std::atomic<std::size_t> g_kept_bytes{0};
std::atomic<std::size_t> g_fresh{0};

// Adds `bytes` to the process's count unless that passes `cap`.
bool reserve_process_bytes(std::size_t bytes, std::size_t cap) {
  std::size_t now = g_kept_bytes.load();
  do {
    if (bytes > cap || now > cap - bytes) return false;
  } while (!g_kept_bytes.compare_exchange_weak(now, now + bytes));
  return true;
}

// A new, empty string with room for exactly `room` bytes. Reserving on a string that already
// has room would round up to twice the old room.
std::string made_with_room(std::size_t room) {
  std::string buffer;
  buffer.reserve(room);
  return buffer;
}

bool has_less_room(const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); }

}  // namespace

std::size_t frame_buffer_class(std::size_t size) {
  if (size <= 8) return size;
  const std::size_t step = std::bit_floor(size - 1) / 4;
  return (size + step - 1) / step * step;
}

FrameBuffers::FrameBuffers(FrameBufferLimits limits) : limits_(limits) {}

FrameBuffers::~FrameBuffers() { release(); }

std::string FrameBuffers::take(std::size_t size) {
  if (size < limits_.smallest) return made_with_room(size);
  auto chosen = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->capacity() >= size && (chosen == kept_.end() || has_less_room(*it, *chosen))) chosen = it;
  }
  // None has room: the smallest is the one least worth keeping as it is, so it is grown.
  const bool grown = chosen == kept_.end() && !kept_.empty();
  if (grown) chosen = std::min_element(kept_.begin(), kept_.end(), has_less_room);
  std::string buffer;
  if (chosen != kept_.end()) {
    std::swap(*chosen, kept_.back());
    buffer = std::move(kept_.back());
    kept_.pop_back();
    kept_bytes_ -= buffer.capacity();
    g_kept_bytes.fetch_sub(buffer.capacity());
    buffer.clear();
    if (!grown) return buffer;
  }
  ++fresh_;
  g_fresh.fetch_add(1, std::memory_order_relaxed);
  // The old room is freed before the new is made, so a growth never holds both.
  buffer = std::string();
  return made_with_room(frame_buffer_class(size));
}

void FrameBuffers::give(std::string buffer) {
  const std::size_t bytes = buffer.capacity();
  if (bytes < limits_.smallest) return;
  if (kept_.size() < limits_.buffers && reserve_process_bytes(bytes, limits_.process_bytes)) {
    kept_bytes_ += bytes;
    kept_.push_back(std::move(buffer));
    return;
  }
  // Full by count or by the process's bytes: a larger buffer takes the smallest one's place, so
  // the pool does not stay with the first sizes it met.
  const auto smallest = std::min_element(kept_.begin(), kept_.end(), has_less_room);
  if (smallest == kept_.end() || smallest->capacity() >= bytes) return;
  const std::size_t freed = smallest->capacity();
  if (!reserve_process_bytes(bytes - freed, limits_.process_bytes)) return;
  kept_bytes_ += bytes - freed;
  *smallest = std::move(buffer);
}

void FrameBuffers::release() {
  g_kept_bytes.fetch_sub(kept_bytes_);
  kept_bytes_ = 0;
  kept_.clear();
  kept_.shrink_to_fit();
}

std::size_t FrameBuffers::process_kept_bytes() { return g_kept_bytes.load(); }

std::size_t FrameBuffers::process_fresh() { return g_fresh.load(); }

}  // namespace velk::tunnel
