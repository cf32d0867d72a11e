#include "tunnel/process_room.h"

#include <algorithm>
#include <utility>

namespace velk::tunnel {

RoomShare::~RoomShare() { room_->leave(*this); }

bool RoomShare::try_take(std::size_t units) {
  std::lock_guard lock(room_->mu_);
  ProcessRoom& room = *room_;
  const std::size_t next = held_ + units;
  const std::size_t extra = room.beyond(next) - room.beyond(held_);
  if (next > room.part_ && room.beyond_ + extra > room.pool_) {
    waiting_ = true;
    return false;
  }
  room.change_held(*this, next);
  return true;
}

void RoomShare::take_anyway(std::size_t units) {
  std::lock_guard lock(room_->mu_);
  room_->change_held(*this, held_ + units);
}

std::vector<std::function<void()>> RoomShare::give_back(std::size_t units) {
  std::lock_guard lock(room_->mu_);
  room_->change_held(*this, held_ - units);
  return room_->take_wakes_locked();
}

void RoomShare::set_wake(std::function<void()> wake) {
  std::lock_guard lock(room_->mu_);
  wake_ = std::move(wake);
}

std::size_t RoomShare::held() const {
  std::lock_guard lock(room_->mu_);
  return held_;
}

ProcessRoom::ProcessRoom(std::size_t capacity)
    : reserved_(capacity / 2), pool_(capacity - capacity / 2), part_(reserved_) {}

const std::shared_ptr<ProcessRoom>& ProcessRoom::process() {
  static const auto room = std::make_shared<ProcessRoom>(kProcessRoomBytes);
  return room;
}

std::shared_ptr<RoomShare> ProcessRoom::join() {
  auto share = std::make_shared<RoomShare>(shared_from_this());
  std::lock_guard lock(mu_);
  shares_.push_back(share.get());
  set_part_locked();
  return share;
}

std::size_t ProcessRoom::part() const {
  std::lock_guard lock(mu_);
  return part_;
}

std::size_t ProcessRoom::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ProcessRoom::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

std::size_t ProcessRoom::drawn_from_pool() const {
  std::lock_guard lock(mu_);
  return beyond_;
}

void ProcessRoom::change_held(RoomShare& share, std::size_t held) {
  beyond_ = beyond_ - beyond(share.held_) + beyond(held);
  held_ = held_ - share.held_ + held;
  share.held_ = held;
  peak_ = std::max(peak_, held_);
}

void ProcessRoom::set_part_locked() {
  part_ = reserved_ / std::max<std::size_t>(shares_.size(), 1);
  beyond_ = 0;
  for (const RoomShare* share : shares_) beyond_ += beyond(share->held_);
}

void ProcessRoom::leave(RoomShare& share) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    std::erase(shares_, &share);
    held_ -= share.held_;
    set_part_locked();
    // Larger parts may let those waiting in.
    wakes = take_wakes_locked();
  }
  for (auto& wake : wakes) wake();
}

std::vector<std::function<void()>> ProcessRoom::take_wakes_locked() {
  std::vector<std::function<void()>> wakes;
  for (RoomShare* share : shares_) {
    if (!share->waiting_) continue;
    share->waiting_ = false;
    if (share->wake_) wakes.push_back(share->wake_);
  }
  return wakes;
}

}  // namespace velk::tunnel
