#pragma once
// Room for the answers of one tunnel connection: how many requests are forwarded at once, and how
// many answer bytes were read from the local server and not yet sent on the tunnel. A request
// that finds no room waits for it, first come first served, rather than being refused; what is
// taken is given back when its lease goes (a request's when it is answered, an answer's bytes when
// its frame has been written or dropped). Leases may go on any thread.
// Beside it, the request bodies the connection holds decoded, from the frame until the request is
// answered: a body that does not fit is refused at once, since waiting would hold it all the same.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velk::tunnel {

class AnswerRoom;

// Held room; gives it back when it goes.
class RoomLease {
 public:
  RoomLease() = default;
  RoomLease(std::shared_ptr<AnswerRoom> room, bool request, std::size_t bytes);
  // Holds `bytes` of request body, taken with AnswerRoom::take_request_body.
  static RoomLease request_body(std::shared_ptr<AnswerRoom> room, std::size_t bytes);
  RoomLease(RoomLease&& other) noexcept;
  RoomLease& operator=(RoomLease&& other) noexcept;
  ~RoomLease();

  // Keeps `bytes` of an answer's room and gives the rest back now: for an answer of unknown
  // length, which took room for the largest one and turned out smaller.
  void shrink_to(std::size_t bytes);

 private:
  void give_back();
  std::shared_ptr<AnswerRoom> room_;
  bool request_ = false;
  bool request_body_ = false;
  std::size_t bytes_ = 0;
};

class AnswerRoom : public std::enable_shared_from_this<AnswerRoom> {
 public:
  AnswerRoom(std::size_t requests, std::size_t bytes, std::size_t request_body_bytes = SIZE_MAX)
      : request_capacity_(requests), byte_capacity_(bytes), body_capacity_(request_body_bytes) {}

  // Takes a request's place (`request`) or `bytes` of answer: at once when nobody waits before it
  // and it fits (an answer larger than the whole room fits when nothing else is held), giving
  // none; else queues `ready` and gives its ticket. `ready` runs, on the thread that gave room
  // back, once the room is taken for it.
  std::optional<std::uint64_t> take_or_wait(bool request, std::size_t bytes, std::function<void()> ready);
  // Withdraws a waiter, granting to those behind it that now fit; false when its room was taken
  // for it meanwhile (it then holds it).
  bool withdraw(std::uint64_t ticket);

  std::size_t bytes_held() const;

  // Takes `bytes` of request body when they fit beside those held (a body larger than the whole
  // room fits when no other is held); false, taking nothing, when they do not. Never waits.
  bool take_request_body(std::size_t bytes);
  std::size_t request_body_bytes_held() const;

 private:
  friend class RoomLease;
  struct Waiter {
    std::uint64_t ticket;
    bool request;
    std::size_t bytes;
    std::function<void()> ready;
  };
  bool fits(bool request, std::size_t bytes) const;
  void take(bool request, std::size_t bytes);
  void give_back(bool request, std::size_t bytes);
  void give_back_request_body(std::size_t bytes);
  // Takes the room of the waiters at the front that fit, in order; under the lock.
  void grant_fitting(std::deque<Waiter>& waiters, std::vector<std::function<void()>>& granted);

  const std::size_t request_capacity_;
  const std::size_t byte_capacity_;
  const std::size_t body_capacity_;
  mutable std::mutex mu_;
  std::size_t requests_ = 0;
  std::size_t bytes_ = 0;
  std::size_t body_bytes_ = 0;
  std::uint64_t next_ticket_ = 0;
  // One queue per kind, so a request waiting for its place never holds up an answer that has one.
  std::deque<Waiter> request_waiters_;
  std::deque<Waiter> byte_waiters_;
};

}  // namespace velk::tunnel
