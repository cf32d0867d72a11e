#include "tunnel/room/process_room.h"

#include "tunnel/room/budget.h"

#include <algorithm>
#include <utility>

namespace velk::tunnel {

RoomShare::~RoomShare() { room_->leave(*this); }

std::size_t RoomShare::into_part(std::size_t units, const RoomAccount& account) const {
  const std::size_t part = room_->part();
  const std::size_t within = held_ - drawn_;
  const std::size_t budget_part = part / account.part_divisor;
  const std::size_t usable = part - (account.part_left_divisor ? part / account.part_left_divisor : 0);
  const std::size_t free = std::min(within < usable ? usable - within : 0,
                                    account.in_part < budget_part ? budget_part - account.in_part : 0);
  return std::min(units, free);
}

std::size_t RoomShare::draw_limit(const RoomAccount& account) const {
  if (account.draw_cap <= account.draw_floor || draw_caps_ == 0) return account.draw_floor;
  // Past half the pool drawn, the floors: tunnels filling at once, or stalling, do not take the
  // rest of it from those that come after them.
  if (room_->drawn_from_pool() > room_->pool() / 2) return account.draw_floor;
  const std::size_t even = room_->even_draw(held_ > 0);
  const std::size_t scaled =
      even >= draw_caps_ ? account.draw_cap
                         : static_cast<std::size_t>(static_cast<long double>(account.draw_cap) * even / draw_caps_);
  return std::clamp(scaled, account.draw_floor, account.draw_cap);
}

void RoomShare::add_held(std::size_t units, std::size_t extra, RoomAccount& account) {
  if (held_ == 0 && units > 0) room_->holders_.fetch_add(1, std::memory_order_relaxed);
  held_ += units;
  drawn_ += extra;
  account.drawn += extra;
}

bool RoomShare::try_take(std::size_t units, RoomAccount& account) {
  std::lock_guard lock(mu_);
  ProcessRoom& room = *room_;
  const std::size_t part = into_part(units, account);
  const std::size_t extra = units - part;
  // What the pool lacks: a share past its part brings nothing more while the pool is overdrawn,
  // and while a join left it so, nothing fills a part either.
  const auto pool_lacks = [&] {
    return units == 0 ? held_ > room.part() && room.drawn_from_pool() > room.pool()
                      : part > 0 && room.overdrawn_by_parts();
  };
  if (pool_lacks()) {
    wait_for_pool(account, true);
    if (pool_lacks()) return false;
  }
  if (extra > 0) {
    // A tunnel whose broker takes nothing holds its part alone: the pool serves those draining.
    if (sends_stalled_.load(std::memory_order_relaxed)) return false;
    // Nor more than its broker took of late, while it is behind: this waits on the broker, not the
    // pool.
    if (account.paced && drawn_ + excess_ + extra > pace_allowance_.load(std::memory_order_relaxed)) {
      pace_refused_.store(true, std::memory_order_relaxed);
      return false;
    }
    // Past its draw limit, the next draw waits until the broker took some of what it drew.
    const std::size_t limit = draw_limit(account);
    if (account.drawn > 0 && (account.drawn >= limit || extra > limit - account.drawn)) return false;
    // A draw past the limit for one taker among several leaves the second half of the pool to
    // those that come after it.
    const bool flooding = extra > limit && account.others_waiting;
    const auto past_half = [&] { return room.drawn_from_pool() + extra > room.pool() / 2; };
    if (flooding && past_half()) {
      wait_for_pool(account, false);
      if (past_half()) return false;
    }
    if (!room.draw(extra)) {
      wait_for_pool(account, !flooding);
      // Room given back before the share was marked woke nobody: looked at once more.
      if (!room.draw(extra)) return false;
    }
  }
  add_held(units, extra, account);
  account.in_part += part;
  room.change_held(units, 0);
  return true;
}

void RoomShare::take_anyway(std::size_t units, RoomAccount& account) {
  std::lock_guard lock(mu_);
  const std::size_t part = into_part(units, account);
  const std::size_t extra = units - part;
  add_held(units, extra, account);
  account.in_part += part;
  room_->drawn_.fetch_add(extra);
  room_->change_held(units, 0);
}

std::size_t RoomShare::give_back(std::size_t units, RoomAccount& account) {
  std::lock_guard lock(mu_);
  // Off the room's total before its pool room is given back: another tunnel may draw that at once,
  // and the two must never be counted together.
  room_->change_held(0, units);
  const std::size_t freed = std::min(units, account.drawn);
  held_ -= units;
  drawn_ -= freed;
  account.drawn -= freed;
  account.in_part -= units - freed;
  if (freed > 0) room_->drawn_.fetch_sub(freed);
  // What it held over its part goes back to the pool first.
  const std::size_t excess_freed = charge_excess(room_->part());
  if (held_ == 0 && units > 0) room_->holders_.fetch_sub(1, std::memory_order_relaxed);
  return freed + excess_freed;
}

std::size_t RoomShare::charge_excess(std::size_t part) {
  const std::size_t within = held_ - drawn_;
  const std::size_t excess = within > part ? within - part : 0;
  ProcessRoom& room = *room_;
  if (excess >= excess_) {
    room.drawn_.fetch_add(excess - excess_);
    room.excess_.fetch_add(excess - excess_);
    excess_ = excess;
    return 0;
  }
  const std::size_t freed = excess_ - excess;
  room.excess_.fetch_sub(freed);
  room.drawn_.fetch_sub(freed);
  excess_ = excess;
  return freed;
}

void RoomShare::wake_waiters() {
  ProcessRoom& room = *room_;
  if (room.waiting_count_.load() == 0) return;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(room.mu_);
    wakes = room.take_wakes_locked();
  }
  for (auto& wake : wakes) wake();
}

void RoomShare::wait_for_pool(RoomAccount& account, bool pressing) {
  if (!account.waits_for_pool) {
    account.waits_for_pool = true;
    ++pool_waiters_;
  }
  std::vector<std::function<void()>> wanted;
  {
    std::lock_guard lock(room_->mu_);
    if (!waiting_) {
      waiting_ = true;
      room_->waiting_.push_back(this);
      room_->waiting_count_.fetch_add(1);
    }
    if (!pressing || pressing_) return;
    pressing_ = true;
    std::erase_if(room_->offered_, [&](RoomShare* other) {
      if (other == this) return false;
      other->offered_ = false;
      wanted.push_back(std::move(other->wanted_));
      return true;
    });
  }
  for (auto& ask : wanted) ask();
}

void RoomShare::budget_waits_no_more(RoomAccount& account) {
  if (!account.waits_for_pool) return;
  std::lock_guard lock(mu_);
  account.waits_for_pool = false;
  if (--pool_waiters_ > 0) return;
  std::lock_guard room_lock(room_->mu_);
  if (!waiting_) return;
  waiting_ = false;
  pressing_ = false;
  std::erase(room_->waiting_, this);
  room_->waiting_count_.fetch_sub(1);
}

void RoomShare::set_sends_stalled(bool stalled) {
  if (sends_stalled_.exchange(stalled) == stalled || stalled) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(room_->mu_);
    wake = wake_;
  }
  if (wake) wake();
}

void RoomShare::set_broker_pace(std::optional<std::size_t> taken) {
  const std::size_t allowance = taken ? std::max(*taken, kPaceFloor) : SIZE_MAX;
  const std::size_t before = pace_allowance_.exchange(allowance, std::memory_order_relaxed);
  // A draw it refused is looked at again, unless the allowance shrank.
  if (allowance < before || !pace_refused_.exchange(false, std::memory_order_relaxed)) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(room_->mu_);
    wake = wake_;
  }
  if (wake) wake();
}

bool RoomShare::pool_wanted_from(std::function<void()> wanted) {
  std::lock_guard lock(mu_);
  std::lock_guard room_lock(room_->mu_);
  if (drawn_ + excess_ > 0 &&
      std::ranges::any_of(room_->waiting_, [this](const RoomShare* s) { return s != this && s->pressing_; })) {
    return true;
  }
  wanted_ = std::move(wanted);
  if (!offered_) {
    offered_ = true;
    room_->offered_.push_back(this);
  }
  return false;
}

void RoomShare::add_draw_cap(std::size_t cap) {
  std::lock_guard lock(mu_);
  draw_caps_ += cap;
}

void RoomShare::set_wake(std::function<void()> wake) {
  std::lock_guard lock(room_->mu_);
  wake_ = std::move(wake);
}

std::size_t RoomShare::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

ProcessRoom::ProcessRoom(std::size_t capacity, std::size_t owed_capacity)
    : reserved_(capacity / 2),
      pool_(capacity - capacity / 2),
      owed_answers_(std::make_shared<Budget>(owed_capacity)),
      part_(reserved_) {}

const std::shared_ptr<ProcessRoom>& ProcessRoom::process() {
  static const auto room = std::make_shared<ProcessRoom>(kProcessRoomBytes);
  return room;
}

std::shared_ptr<RoomShare> ProcessRoom::join() {
  auto share = std::make_shared<RoomShare>(shared_from_this());
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard members(members_mu_);
    const std::size_t before = part_.load();
    const std::size_t others = shares_.size();
    shares_.push_back(share.get());
    const std::size_t part = reserved_ / shares_.size();
    // Until each share is recounted (one at a time), what they may hold over the smaller parts is
    // held from the pool, and from the parts as what the pool lacks would be: nobody draws it meanwhile.
    const std::size_t most = others * (before - part);
    excess_.fetch_add(most);
    drawn_.fetch_add(most);
    set_parts_locked(part);
    excess_.fetch_sub(most);
    drawn_.fetch_sub(most);
    // Those it turned away meanwhile look again.
    std::lock_guard lock(mu_);
    wakes = take_wakes_locked();
  }
  for (auto& wake : wakes) wake();
  return share;
}

void ProcessRoom::set_parts_locked(std::size_t part) {
  // A share's takes read the part under its lock, so each is recounted at the new one.
  part_.store(part);
  for (RoomShare* share : shares_) {
    std::lock_guard lock(share->mu_);
    share->charge_excess(part);
  }
}

bool ProcessRoom::draw(std::size_t units) {
  std::size_t drawn = drawn_.load();
  do {
    if (drawn > pool_ || units > pool_ - drawn) return false;
  } while (!drawn_.compare_exchange_weak(drawn, drawn + units));
  return true;
}

std::size_t ProcessRoom::even_draw(bool holding) const {
  const std::size_t holders = holders_.load(std::memory_order_relaxed) + (holding ? 0 : 1);
  return pool_ / 4 * 3 / std::max<std::size_t>(holders, 1);
}

void ProcessRoom::change_held(std::size_t added, std::size_t removed) {
  if (removed > 0) held_.fetch_sub(removed);
  if (added == 0) return;
  const std::size_t now = held_.fetch_add(added) + added;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void ProcessRoom::leave(RoomShare& share) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard members(members_mu_);
    std::erase(shares_, &share);
    held_.fetch_sub(share.held_);
    excess_.fetch_sub(share.excess_);
    drawn_.fetch_sub(share.drawn_ + share.excess_);
    if (share.held_ > 0) holders_.fetch_sub(1, std::memory_order_relaxed);
    // Larger parts: what the shares hold over them only shrinks as each is recounted.
    set_parts_locked(reserved_ / std::max<std::size_t>(shares_.size(), 1));
    std::lock_guard lock(mu_);
    if (share.waiting_) {
      std::erase(waiting_, &share);
      waiting_count_.fetch_sub(1);
    }
    if (share.offered_) std::erase(offered_, &share);
    // Larger parts may let in any share's waiters, a budget's next draw among them.
    for (RoomShare* other : shares_) {
      other->waiting_ = false;
      other->pressing_ = false;
      if (other->wake_) wakes.push_back(other->wake_);
    }
    waiting_.clear();
    waiting_count_.store(0);
  }
  for (auto& wake : wakes) wake();
}

std::vector<std::function<void()>> ProcessRoom::take_wakes_locked() {
  std::vector<std::function<void()>> wakes;
  for (RoomShare* share : waiting_) {
    share->waiting_ = false;
    share->pressing_ = false;
    if (share->wake_) wakes.push_back(share->wake_);
  }
  waiting_.clear();
  waiting_count_.store(0);
  return wakes;
}

}  // namespace velk::tunnel
