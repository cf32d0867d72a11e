#include "tunnel/answer_room.h"

#include <utility>
#include <vector>

namespace velk::tunnel {

RoomLease::RoomLease(std::shared_ptr<AnswerRoom> room, bool request, std::size_t bytes)
    : room_(std::move(room)), request_(request), bytes_(bytes) {}

RoomLease RoomLease::request_body(std::shared_ptr<AnswerRoom> room, std::size_t bytes) {
  RoomLease lease(std::move(room), false, bytes);
  lease.request_body_ = true;
  return lease;
}

RoomLease::RoomLease(RoomLease&& other) noexcept
    : room_(std::move(other.room_)),
      request_(other.request_),
      request_body_(other.request_body_),
      bytes_(other.bytes_) {}

RoomLease& RoomLease::operator=(RoomLease&& other) noexcept {
  if (this != &other) {
    give_back();
    room_ = std::move(other.room_);
    request_ = other.request_;
    request_body_ = other.request_body_;
    bytes_ = other.bytes_;
  }
  return *this;
}

RoomLease::~RoomLease() { give_back(); }

void RoomLease::shrink_to(std::size_t bytes) {
  if (!room_ || request_ || request_body_ || bytes >= bytes_) return;
  room_->give_back(false, bytes_ - bytes);
  bytes_ = bytes;
}

void RoomLease::give_back() {
  auto room = std::exchange(room_, nullptr);
  if (!room) return;
  if (request_body_) return room->give_back_request_body(bytes_);
  room->give_back(request_, bytes_);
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
  std::vector<std::function<void()>> granted;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    for (auto* waiters : {&request_waiters_, &byte_waiters_}) {
      for (auto it = waiters->begin(); it != waiters->end(); ++it) {
        if (it->ticket != ticket) continue;
        waiters->erase(it);
        // The room it waited for may now fit those behind it.
        grant_fitting(*waiters, granted);
        found = true;
        break;
      }
      if (found) break;
    }
  }
  for (auto& ready : granted) ready();
  return found;
}

std::size_t AnswerRoom::bytes_held() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool AnswerRoom::take_request_body(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (body_bytes_ != 0 && (body_bytes_ >= body_capacity_ || bytes > body_capacity_ - body_bytes_)) return false;
  body_bytes_ += bytes;
  return true;
}

std::size_t AnswerRoom::request_body_bytes_held() const {
  std::lock_guard lock(mu_);
  return body_bytes_;
}

void AnswerRoom::give_back_request_body(std::size_t bytes) {
  std::lock_guard lock(mu_);
  body_bytes_ -= bytes;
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
    grant_fitting(request ? request_waiters_ : byte_waiters_, granted);
  }
  for (auto& ready : granted) ready();
}

void AnswerRoom::grant_fitting(std::deque<Waiter>& waiters, std::vector<std::function<void()>>& granted) {
  while (!waiters.empty() && fits(waiters.front().request, waiters.front().bytes)) {
    take(waiters.front().request, waiters.front().bytes);
    granted.push_back(std::move(waiters.front().ready));
    waiters.pop_front();
  }
}

}  // namespace velk::tunnel
