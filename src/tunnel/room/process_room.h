#pragma once
// What all tunnels hold together: the requests they hold, their answers read and not yet sent and
// the frames they owe, each at its counted cost (forwarding_client.h). Each tunnel's own budgets
// bound it alone; this room bounds their sum. Half of it is split evenly among the tunnels, each
// tunnel's guaranteed part, which no other tunnel can take; the other half is a pool a tunnel
// draws on beyond its part, each budget up to its draw limit at a time (or one draw past it): a
// budget draws further once what it drew is given back (an answer's frame taken by the broker).
// The draw limits follow the shares that hold some room, the busy ones: three quarters of the
// pool split evenly among them, each budget taking its cap's part of a share's split, never less
// than its floor; once half the pool is drawn, only the floors. So one busy tunnel among many idle
// ones keeps all its requests in flight, many busy ones together stay within the pool rather than
// hand it back and forth, and tunnels filling at once (a burst, or stalling brokers) leave the
// rest of the pool to those that come after them. Shares are counted as they hold rather than as
// they draw: each fills its part before it draws, so a burst is counted whole sooner.
// The pool serves the tunnels whose brokers take what they are sent: a tunnel whose sends have
// stalled draws nothing more (set_sends_stalled), and holds its part and at most its budgets' draw
// limits: k stalled tunnels leave the rest of the pool to the others. What a tunnel drew
// before its broker stopped reading is its own no longer once another tunnel waits for the pool:
// a tunnel whose sends have stalled is asked for it back (pool_wanted_from), and ends.
// Nor does a tunnel hold more of the pool than its broker shows it takes: while its broker is
// behind (send_watches.cpp), its answers draw on the pool only while the share holds of it
// at most twice what the broker took over the last few seconds, never less than kPaceFloor
// (set_broker_pace), so a slow broker holds little beyond its part while a fast one, which takes
// megabytes a second, is never held back. A taker with others of its tunnel waiting or
// in flight (a flood, a burst) draws past its draw limit only while the pool stays half drawn at
// most: the rest serves those asking one answer at a time, such as a quiet tunnel's large answer.
// A join makes every part smaller: what a share holds over its new part is charged to the pool
// as if drawn, and given back to it first; while that leaves the pool overdrawn, parts take
// nothing either, so the room never holds more than its capacity (frames owed all the same aside).
// A share waits for the pool while a budget of its has a waiter the pool refused; once its last
// such waiter goes (granted, or gone at its limit), it no longer counts as waiting.
//
// Answers streamed as they are read (answer_streams.cpp) hold none of it: a tunnel holds of
// those only its window. The rules above meet the answers still held whole (of unknown length, or
// small), the requests held and the buffers of those forwarded, and each is still needed there: a
// flood of large answers of unknown length at slow brokers fills the room as whole answers did.
//
// A take or give-back locks only its own tunnel's share; the room's totals are atomic, and its
// lock is taken only by a share that must wait, by what wakes it, and by joins and leaves. A take
// draws on the pool before it counts what it holds, and a give-back uncounts it before it gives
// the pool room back, so the total never counts one room twice.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velk::tunnel {

class Budget;
class ProcessRoom;

// The error answers all tunnels together owe before those owing more than kOwedAnswersFloor stop
// reading: some 600,000 refusals of requests with ids of ten characters, a few hundred thousand
// each for brokers flooding a few tunnels. Each tunnel reads on up to its floor whatever the others
// owe, some 10,000 refusals, so what all owe stays within this and a floor per tunnel.
inline constexpr std::size_t kOwedAnswersBytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t kOwedAnswersFloor = std::size_t{256} * 1024;

// What one budget holds of its share, kept by the budget under its own lock.
struct RoomAccount {
  std::size_t in_part = 0;
  std::size_t drawn = 0;  // on the pool
  bool waits_for_pool = false;  // a waiter of the budget was refused by the pool
  // Other takers of the budget wait besides the one taking now: it draws past its draw limit only
  // within the first half of the pool.
  bool others_waiting = false;
  // What it holds waits on the broker (answers until their frames are taken): it draws only within
  // the share's pace allowance.
  bool paced = false;
  // The most of the share's part the budget fills: the part over this (the buffers of requests
  // forwarded at once leave half of it to their answers).
  std::size_t part_divisor = 1;
  // When not zero, the part over this is left to the budgets without it: answers and buffers leave
  // the requests held room of their own, so answers owed never hold the reading up.
  std::size_t part_left_divisor = 0;
  // What the budget may hold drawn on the pool at once, however many shares draw (a draw past it
  // only when it holds none), and the most it may hold while few draw.
  std::size_t draw_floor = 0;
  std::size_t draw_cap = 0;
};

// One tunnel's share of the room, drawn on by its budgets (budget.h) under their own locks.
class RoomShare {
 public:
  explicit RoomShare(std::shared_ptr<ProcessRoom> room) : room_(std::move(room)) {}
  ~RoomShare();
  RoomShare(const RoomShare&) = delete;
  RoomShare& operator=(const RoomShare&) = delete;

  // Takes `units` into the share's part while it has room, the rest from the pool when the budget's
  // draws stay within its draw limit (or it holds none) and the pool has that room. Zero units fit while the share is within its
  // part or the pool is not overdrawn. When they do not fit, nothing is taken; when the pool was
  // what lacked, the share's wake runs once pool room is given back, and on any tunnel leaving.
  bool try_take(std::size_t units, RoomAccount& account);
  // Takes `units` whatever is held: a frame owed all the same.
  void take_anyway(std::size_t units, RoomAccount& account);
  // Gives `units` back, the budget's draw first; returns the pool room given back, for
  // wake_waiters().
  std::size_t give_back(std::size_t units, RoomAccount& account);
  // Runs the wakes of the shares that wait for room; outside any budget's lock.
  void wake_waiters();
  // The budget of `account` has no waiter left: the share no longer waits for the pool on its
  // behalf, nor at all once no budget of its does. Under the budget's lock.
  void budget_waits_no_more(RoomAccount& account);
  // What runs (on any thread) when room the share waited for may have come.
  void set_wake(std::function<void()> wake);
  // Marks the share's sends as stalled (its broker takes nothing now): it draws nothing more on the
  // pool meanwhile. Unmarked, its waiters are looked at again.
  void set_sends_stalled(bool stalled);
  // What the share's broker shows it takes while behind (twice what it took of late), or none once
  // it keeps up: what the share may hold drawn on the pool (at least kPaceFloor; all it may draw
  // when none). A larger allowance looks at the share's waiters again.
  void set_broker_pace(std::optional<std::size_t> taken);
  // True when the share holds pool room while another share waits for the pool, pressing (a
  // flood's draw past its limit does not ask). Else `wanted` runs once, when another share comes
  // to wait so: on that share's thread and under its locks, so it should only post.
  bool pool_wanted_from(std::function<void()> wanted);
  // Counts a budget's draw cap into the share's, before the budget takes anything.
  void add_draw_cap(std::size_t cap);
  std::size_t held() const;

 private:
  friend class ProcessRoom;
  // Marks the share as waiting for pool room for `account`; under its own lock. A pressing wait (room
  // within the budget's limits, or one answer past them) asks the stalled tunnels holding pool room
  // for it back; a flood's draw past its limit waits for room to come without.
  void wait_for_pool(RoomAccount& account, bool pressing);
  // Charges to the pool what the share holds over `part`, or gives back what it no longer does;
  // returns the pool room given back. Under its own lock.
  std::size_t charge_excess(std::size_t part);
  // Of `units`, what goes into the share's part; under its own lock.
  std::size_t into_part(std::size_t units, const RoomAccount& account) const;
  // What the budget of `account` may hold drawn at once now; under its own lock.
  std::size_t draw_limit(const RoomAccount& account) const;
  // Holds `units` more, `extra` of them drawn on the pool for `account`, counting the share among
  // those that hold some.
  void add_held(std::size_t units, std::size_t extra, RoomAccount& account);

  const std::shared_ptr<ProcessRoom> room_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::size_t drawn_ = 0;  // of the pool, by all its budgets
  std::size_t excess_ = 0;  // over its part, since a join made that smaller: charged to the pool
  std::size_t pool_waiters_ = 0;  // its budgets that wait for the pool
  std::size_t draw_caps_ = 0;  // of all its budgets
  // Under the room's lock.
  std::function<void()> wake_;
  bool waiting_ = false;
  bool pressing_ = false;  // waiting, for room other tunnels' stalled shares are asked for
  std::function<void()> wanted_;
  bool offered_ = false;
  std::atomic<bool> sends_stalled_{false};  // among the room's shares asked for their pool room once one waits
  // What it may hold drawn on the pool by its broker's pace; SIZE_MAX while its broker keeps up.
  std::atomic<std::size_t> pace_allowance_{SIZE_MAX};
  std::atomic<bool> pace_refused_{false};  // a draw was refused for the broker's pace since it was last set
};

class ProcessRoom : public std::enable_shared_from_this<ProcessRoom> {
 public:
  explicit ProcessRoom(std::size_t capacity, std::size_t owed_capacity = kOwedAnswersBytes);

  // The process's room: kProcessRoomBytes.
  static const std::shared_ptr<ProcessRoom>& process();

  // A new tunnel's share; the parts of all shares are even again from now on.
  std::shared_ptr<RoomShare> join();

  std::size_t capacity() const { return reserved_ + pool_; }
  // The part each share is guaranteed: half the capacity split evenly among the shares.
  std::size_t part() const { return part_.load(std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(); }
  // The most held at once.
  std::size_t peak() const { return peak_.load(); }
  // The shared pool, and what the shares drew on it (with what they hold over their parts); past
  // the pool when frames owed all the same, or a join, overdraw it.
  std::size_t pool() const { return pool_; }
  std::size_t drawn_from_pool() const { return drawn_.load(); }
  // Whether a share waits for pool room now.
  bool pool_waited_for() const { return waiting_count_.load() > 0; }
  // What all tunnels owe their brokers in error answers (refusals, timeouts, failures) at their
  // counted cost, apart from the room: answers that cannot go never hold a tunnel's reading, but
  // the refusals of requests sent while a broker reads nothing would. Taken whatever it holds; a
  // tunnel that owes more than kOwedAnswersFloor reads a further frame only while it is within
  // its capacity (reader.cpp).
  const std::shared_ptr<Budget>& owed_answers() const { return owed_answers_; }

 private:
  friend class RoomShare;
  // Draws `units` on the pool when it has them.
  bool draw(std::size_t units);
  // What three quarters of the pool split evenly among the shares that hold some leaves each, one
  // more counted when `holding` is false.
  std::size_t even_draw(bool holding) const;
  void change_held(std::size_t added, std::size_t removed);
  void leave(RoomShare& share);
  // Makes `part` every share's, charging each one's excess anew; under members_mu_.
  void set_parts_locked(std::size_t part);
  // Whether a join left the pool overdrawn: then parts take nothing either.
  bool overdrawn_by_parts() const { return excess_.load() > 0 && drawn_.load() > pool_; }
  // The wakes of the shares waiting for pool room, which no longer wait; under the lock.
  std::vector<std::function<void()>> take_wakes_locked();

  const std::size_t reserved_;
  const std::size_t pool_;
  const std::shared_ptr<Budget> owed_answers_;
  std::atomic<std::size_t> part_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> drawn_{0};
  std::atomic<std::size_t> excess_{0};  // of all shares, within drawn_
  // Shares holding some room.
  std::atomic<std::size_t> holders_{0};
  // Shares waiting for room: a give-back of pool room looks at the count alone while none wait.
  std::atomic<std::size_t> waiting_count_{0};
  // Joins and leaves, which lock each share in turn (under this) to charge its excess anew:
  // taken before any share's lock, which is taken before mu_.
  std::mutex members_mu_;
  std::vector<RoomShare*> shares_;  // under members_mu_
  std::mutex mu_;
  std::vector<RoomShare*> waiting_;
  std::vector<RoomShare*> offered_;
};

// The room of the whole process: the answers and requests of 32 stalled tunnels flooded past their
// own bounds stay within it, a few times what one tunnel may hold on its own.
inline constexpr std::size_t kProcessRoomBytes = std::size_t{256} * 1024 * 1024;


// The least a share whose broker is behind may hold drawn on the pool, whatever its broker's pace:
// the buffers of a few requests and a small answer.
inline constexpr std::size_t kPaceFloor = std::size_t{1} * 1024 * 1024;

}  // namespace velk::tunnel
