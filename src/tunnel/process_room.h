#pragma once
// What all tunnels hold together: the requests they hold, their answers read and not yet sent and
// the frames they owe, each at its counted cost (forwarding_client.h). Each tunnel's own budgets
// bound it alone; this room bounds their sum. Half of it is split evenly among the tunnels, each
// tunnel's guaranteed part, which no other tunnel can take; the other half is a pool any tunnel
// draws on beyond its part while the pool has room. So brokers that stall fill at most their parts
// and the pool, and a quiet tunnel is still served from its own part.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velk::tunnel {

class ProcessRoom;

// One tunnel's share of the room, drawn on by its budgets (budget.h) under their own locks.
class RoomShare {
 public:
  explicit RoomShare(std::shared_ptr<ProcessRoom> room) : room_(std::move(room)) {}
  ~RoomShare();
  RoomShare(const RoomShare&) = delete;
  RoomShare& operator=(const RoomShare&) = delete;

  // Takes `units` when the share stays within its part, or the part of them beyond it fits the
  // pool; zero units fit while the share is within its part or the pool is not overdrawn. When
  // they do not fit, nothing is taken and the share's wake runs once room is given back.
  bool try_take(std::size_t units);
  // Takes `units` whatever is held: a frame owed all the same.
  void take_anyway(std::size_t units);
  // Gives `units` back; returns the wakes of the shares that wait for room, to be run outside
  // any lock.
  [[nodiscard]] std::vector<std::function<void()>> give_back(std::size_t units);
  // What runs (on any thread) when room the share waited for may have come.
  void set_wake(std::function<void()> wake);
  std::size_t held() const;

 private:
  friend class ProcessRoom;
  std::shared_ptr<ProcessRoom> room_;
  // Under the room's lock.
  std::function<void()> wake_;
  std::size_t held_ = 0;
  bool waiting_ = false;
};

class ProcessRoom : public std::enable_shared_from_this<ProcessRoom> {
 public:
  explicit ProcessRoom(std::size_t capacity);

  // The process's room: kProcessRoomBytes.
  static const std::shared_ptr<ProcessRoom>& process();

  // A new tunnel's share; the parts of all shares are even again from now on.
  std::shared_ptr<RoomShare> join();

  std::size_t capacity() const { return reserved_ + pool_; }
  // The part each share is guaranteed: half the capacity split evenly among the shares.
  std::size_t part() const;
  std::size_t held() const;
  // The most held at once.
  std::size_t peak() const;
  // The shared pool, and what the shares hold beyond their parts; past the pool when frames owed
  // all the same overdraw it.
  std::size_t pool() const { return pool_; }
  std::size_t drawn_from_pool() const;

 private:
  friend class RoomShare;
  std::size_t beyond(std::size_t held) const { return held > part_ ? held - part_ : 0; }
  void change_held(RoomShare& share, std::size_t held);
  void set_part_locked();
  void leave(RoomShare& share);
  // The wakes of the shares waiting for room, which no longer wait; under the lock.
  std::vector<std::function<void()>> take_wakes_locked();

  const std::size_t reserved_;
  const std::size_t pool_;
  mutable std::mutex mu_;
  std::vector<RoomShare*> shares_;
  std::size_t part_;
  std::size_t held_ = 0;
  std::size_t beyond_ = 0;  // what the shares hold beyond their parts: drawn on the pool
  std::size_t peak_ = 0;
};

// The room of the whole process: the answers and requests of 32 stalled tunnels flooded past their
// own bounds stay within it, a few times what one tunnel may hold on its own.
inline constexpr std::size_t kProcessRoomBytes = std::size_t{256} * 1024 * 1024;

}  // namespace velk::tunnel
