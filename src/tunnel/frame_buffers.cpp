#include "tunnel/frame_buffers.h"

#include <utility>

namespace velk::tunnel {

namespace {

std::atomic<std::size_t> g_kept_bytes{0};

// Adds `bytes` to the process's count unless that passes `cap`.
bool reserve_process_bytes(std::size_t bytes, std::size_t cap) {
  std::size_t now = g_kept_bytes.load();
  do {
    if (bytes > cap || now > cap - bytes) return false;
  } while (!g_kept_bytes.compare_exchange_weak(now, now + bytes));
  return true;
}

}  // namespace

FrameBuffers::FrameBuffers(FrameBufferLimits limits) : limits_(limits) {}

FrameBuffers::~FrameBuffers() { release(); }

std::string FrameBuffers::take(std::size_t size) {
  std::size_t best = kept_.size();
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    const std::size_t room = kept_[i].capacity();
    if (room >= size && (best == kept_.size() || room < kept_[best].capacity())) best = i;
  }
  std::string buffer;
  if (best == kept_.size()) {
    buffer.reserve(size);
    return buffer;
  }
  buffer = std::move(kept_[best]);
  kept_[best] = std::move(kept_.back());
  kept_.pop_back();
  kept_bytes_ -= buffer.capacity();
  g_kept_bytes.fetch_sub(buffer.capacity());
  buffer.clear();
  return buffer;
}

void FrameBuffers::give(std::string buffer) {
  const std::size_t bytes = buffer.capacity();
  if (bytes < limits_.smallest || kept_.size() >= limits_.buffers) return;
  if (!reserve_process_bytes(bytes, limits_.process_bytes)) return;
  kept_bytes_ += bytes;
  kept_.push_back(std::move(buffer));
}

void FrameBuffers::release() {
  g_kept_bytes.fetch_sub(kept_bytes_);
  kept_bytes_ = 0;
  kept_.clear();
  kept_.shrink_to_fit();
}

std::size_t FrameBuffers::process_kept_bytes() { return g_kept_bytes.load(); }

}  // namespace velk::tunnel
