#pragma once
// A budget of units, bytes or places, that the requests of one tunnel connection draw on: the
// places of the requests forwarded at once, the bytes of answers read and not yet sent, the bytes
// of the requests held from their frame until they are answered and of the frames owed for them.
// What is taken is given back when its lease goes; leases may go on any thread. A taker either
// waits for room or is refused at once (take_now); a waiter that fits is granted though one before
// it does not (a small answer is not held behind a large one), except a wait for the budget to be
// within its capacity, which stays behind those before it. What is owed whatever the room (a
// refusal's frame) is taken anyway, and whoever brings more waits until the budget is back within
// its capacity. A budget may also draw on a tunnel's share of what the whole process holds
// (process_room.h): then units fit only when they fit both.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tunnel/room/process_room.h"

namespace velk::tunnel {

class Budget;

// Units held of a budget; given back when it goes.
class BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(std::shared_ptr<Budget> budget, std::size_t units, bool in_share = true);
  BudgetLease(BudgetLease&& other) noexcept;
  BudgetLease& operator=(BudgetLease&& other) noexcept;
  ~BudgetLease();

  // Keeps `units` and gives the rest back now: for an answer of unknown length, which took room
  // ahead of its bytes and turned out smaller.
  void shrink_to(std::size_t units);
  // Takes over the units of `more`, of the same budget and taken the same way: room taken in steps,
  // held as one.
  void absorb(BudgetLease more);
  std::size_t units() const { return units_; }

 private:
  void give_back();
  std::shared_ptr<Budget> budget_;
  std::size_t units_ = 0;
  bool in_share_ = true;  // drawn on the budget's share too
};

class Budget : public std::enable_shared_from_this<Budget> {
 public:
  // `part_divisor`: of the share's part the budget fills at most the part over it. `draw_floor`,
  // `draw_cap`: what it holds drawn on the pool at once however many tunnels draw (one draw past it
  // when it holds none), and at most while few do. `part_left_divisor`: the part over it is left to
  // the budgets without one (process_room.h).
  explicit Budget(std::size_t capacity, std::shared_ptr<RoomShare> share = nullptr, std::size_t part_divisor = 1,
                  std::size_t draw_floor = 0, std::size_t draw_cap = 0, std::size_t part_left_divisor = 0)
      : capacity_(capacity), share_(std::move(share)) {
    account_.part_divisor = part_divisor;
    account_.part_left_divisor = part_left_divisor;
    account_.draw_floor = draw_floor;
    account_.draw_cap = std::max(draw_cap, draw_floor);
    if (share_) share_->add_draw_cap(account_.draw_cap);
  }

  // Takes `units` at once when they fit (more than the whole budget fits when nothing is held),
  // giving none; else queues `ready` and gives its ticket. `ready` runs, on the thread that gave
  // units back, once they are taken for it.
  // `among_others`: the taker has company the budget does not see (other requests of the tunnel
  // forwarded at once), as waiters of the budget are: it draws past its draw limit only within the
  // first half of the pool (process_room.h).
  std::optional<std::uint64_t> take_or_wait(std::size_t units, std::function<void()> ready, bool among_others = false);
  // Withdraws a waiter, granting to the others that now fit; false when its units were taken
  // for it meanwhile (it then holds them).
  bool withdraw(std::uint64_t ticket);
  // Takes `units` when they fit now; none, taking nothing, when they do not. Never waits.
  std::optional<BudgetLease> take_now(std::size_t units, bool among_others = false);
  // Whether `units` would pass the budget's own capacity beside what it holds (the share aside).
  bool past_capacity_with(std::size_t units) const;
  // Takes `units` whatever is held, past the capacity too; in the budget alone, not its share,
  // unless `in_share`.
  BudgetLease take_anyway(std::size_t units, bool in_share = true);
  // True when what is held is within the capacity and nobody waits; else queues `ready`, which
  // runs (on the thread that gave units back) once it is.
  bool within_or_wait(std::function<void()> ready);
  // The same, without waiting.
  bool within() const;

  std::size_t held() const;
  std::size_t capacity() const { return capacity_; }
  // What the budget holds waits on the tunnel's broker (its answers' frames): it draws on the pool
  // within the broker's pace (RoomShare::set_broker_pace). Before anything is taken.
  void follow_broker_pace() { account_.paced = true; }
  // Grants the waiters that fit now: the share's wake, once room came back elsewhere.
  void regrant();

 private:
  friend class BudgetLease;
  struct Waiter {
    std::uint64_t ticket;
    std::size_t units;
    std::function<void()> ready;
    bool among_others;
  };
  bool fits(std::size_t units) const { return held_ == 0 || (held_ <= capacity_ && units <= capacity_ - held_); }
  // Takes `units` when they fit the budget and its share, for a taker with company (other waiters,
  // or its own) when `among_others`; under the lock.
  bool take_if_fits(std::size_t units, bool among_others);
  void give_back(std::size_t units, bool in_share = true);
  // Takes the units of the waiters that fit, in order; a wait for the capacity only once none is
  // before it. Under the lock.
  void grant_fitting(std::vector<std::function<void()>>& granted);
  // With no waiter left, the budget no longer waits for the pool (process_room.h). Under the lock.
  void settle_pool_wait();

  const std::size_t capacity_;
  const std::shared_ptr<RoomShare> share_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  RoomAccount account_;  // what it holds of its share (process_room.h)
  std::uint64_t next_ticket_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace velk::tunnel
