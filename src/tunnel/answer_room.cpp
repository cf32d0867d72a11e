#include "tunnel/answer_room.h"

#include <utility>
#include <vector>

namespace velk::tunnel {

RoomLease::RoomLease(std::shared_ptr<AnswerRoom> room, bool request, std::size_t bytes)
    : room_(std::move(room)), request_(request), bytes_(bytes) {}

RoomLease::RoomLease(RoomLease&& other) noexcept
    : room_(std::move(other.room_)), request_(other.request_), bytes_(other.bytes_) {}

RoomLease& RoomLease::operator=(RoomLease&& other) noexcept {
  if (this != &other) {
    give_back();
    room_ = std::move(other.room_);
    request_ = other.request_;
    bytes_ = other.bytes_;
  }
  return *this;
}

RoomLease::~RoomLease() { give_back(); }

void RoomLease::shrink_to(std::size_t bytes) {
  if (!room_ || request_ || bytes >= bytes_) return;
  room_->give_back(false, bytes_ - bytes);
  bytes_ = bytes;
}

void RoomLease::give_back() {
  if (auto room = std::exchange(room_, nullptr)) room->give_back(request_, bytes_);
}

bool AnswerRoom::fits(bool request, std::size_t bytes) const {
  if (request) return requests_ < request_capacity_;
  return bytes_ == 0 || bytes_ + bytes <= byte_capacity_;
}

void AnswerRoom::take(bool request, std::size_t bytes) {
  if (request) {
    ++requests_;
  } else {
    bytes_ += bytes;
  }
}

std::optional<std::uint64_t> AnswerRoom::take_or_wait(bool request, std::size_t bytes, std::function<void()> ready) {
  std::lock_guard lock(mu_);
  auto& waiters = request ? request_waiters_ : byte_waiters_;
  if (waiters.empty() && fits(request, bytes)) {
    take(request, bytes);
    return std::nullopt;
  }
  const std::uint64_t ticket = ++next_ticket_;
  waiters.push_back(Waiter{ticket, request, bytes, std::move(ready)});
  return ticket;
}

bool AnswerRoom::withdraw(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  for (auto* waiters : {&request_waiters_, &byte_waiters_}) {
    for (auto it = waiters->begin(); it != waiters->end(); ++it) {
      if (it->ticket != ticket) continue;
      waiters->erase(it);
      return true;
    }
  }
  return false;
}

std::size_t AnswerRoom::bytes_held() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void AnswerRoom::give_back(bool request, std::size_t bytes) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    if (request) {
      --requests_;
    } else {
      bytes_ -= bytes;
    }
    auto& waiters = request ? request_waiters_ : byte_waiters_;
    while (!waiters.empty() && fits(waiters.front().request, waiters.front().bytes)) {
      take(waiters.front().request, waiters.front().bytes);
      granted.push_back(std::move(waiters.front().ready));
      waiters.pop_front();
    }
  }
  for (auto& ready : granted) ready();
}

}  // namespace velk::tunnel
