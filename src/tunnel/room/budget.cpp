#include "tunnel/room/budget.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace velk::tunnel {

BudgetLease::BudgetLease(std::shared_ptr<Budget> budget, std::size_t units, bool in_share)
    : budget_(std::move(budget)), units_(units), in_share_(in_share) {}

BudgetLease::BudgetLease(BudgetLease&& other) noexcept
    : budget_(std::move(other.budget_)), units_(std::exchange(other.units_, 0)), in_share_(other.in_share_) {}

BudgetLease& BudgetLease::operator=(BudgetLease&& other) noexcept {
  if (this != &other) {
    give_back();
    budget_ = std::move(other.budget_);
    units_ = std::exchange(other.units_, 0);
    in_share_ = other.in_share_;
  }
  return *this;
}

BudgetLease::~BudgetLease() { give_back(); }

void BudgetLease::shrink_to(std::size_t units) {
  if (!budget_ || units >= units_) return;
  budget_->give_back(units_ - units, in_share_);
  units_ = units;
}

void BudgetLease::absorb(BudgetLease more) {
  if (!budget_) {
    budget_ = std::move(more.budget_);
    in_share_ = more.in_share_;
  }
  units_ += std::exchange(more.units_, 0);
  more.budget_ = nullptr;
}

void BudgetLease::give_back() {
  if (auto budget = std::exchange(budget_, nullptr)) budget->give_back(std::exchange(units_, 0), in_share_);
}

std::optional<std::uint64_t> Budget::take_or_wait(std::size_t units, std::function<void()> ready,
                                                  bool among_others) {
  std::lock_guard lock(mu_);
  // A wait for the capacity (zero units) keeps its turn behind those waiting.
  if ((units > 0 || waiters_.empty()) && take_if_fits(units, among_others || !waiters_.empty())) {
    settle_pool_wait();
    return std::nullopt;
  }
  const std::uint64_t ticket = ++next_ticket_;
  waiters_.push_back(Waiter{ticket, units, std::move(ready), among_others});
  return ticket;
}

bool Budget::withdraw(std::uint64_t ticket) {
  std::vector<std::function<void()>> granted;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->ticket != ticket) continue;
      waiters_.erase(it);
      // What it waited for may now fit those behind it.
      grant_fitting(granted);
      settle_pool_wait();
      found = true;
      break;
    }
  }
  for (auto& ready : granted) ready();
  return found;
}

std::optional<BudgetLease> Budget::take_now(std::size_t units, bool among_others) {
  {
    std::lock_guard lock(mu_);
    const bool took = (units > 0 || waiters_.empty()) && take_if_fits(units, among_others || !waiters_.empty());
    settle_pool_wait();
    if (!took) return std::nullopt;
  }
  return BudgetLease(shared_from_this(), units);
}

bool Budget::past_capacity_with(std::size_t units) const {
  std::lock_guard lock(mu_);
  return !fits(units);
}

BudgetLease Budget::take_anyway(std::size_t units, bool in_share) {
  {
    std::lock_guard lock(mu_);
    held_ += units;
    if (share_ && in_share) share_->take_anyway(units, account_);
  }
  return BudgetLease(shared_from_this(), units, in_share);
}

bool Budget::within_or_wait(std::function<void()> ready) {
  // Zero units fit exactly while what is held is within the capacity.
  return !take_or_wait(0, std::move(ready));
}

bool Budget::within() const {
  std::lock_guard lock(mu_);
  return waiters_.empty() && held_ <= capacity_;
}

std::size_t Budget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void Budget::regrant() {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    grant_fitting(granted);
    settle_pool_wait();
  }
  for (auto& ready : granted) ready();
}

bool Budget::take_if_fits(std::size_t units, bool among_others) {
  if (!fits(units)) return false;
  account_.others_waiting = among_others;
  if (share_ && !share_->try_take(units, account_)) return false;
  held_ += units;
  return true;
}

void Budget::give_back(std::size_t units, bool in_share) {
  std::vector<std::function<void()>> granted;
  std::size_t pool_freed = 0;
  {
    std::lock_guard lock(mu_);
    held_ -= units;
    if (share_ && in_share) pool_freed = share_->give_back(units, account_);
    grant_fitting(granted);
    settle_pool_wait();
  }
  for (auto& ready : granted) ready();
  // Other tunnels' waiters, which the pool held back.
  if (pool_freed > 0) share_->wake_waiters();
}

void Budget::settle_pool_wait() {
  if (share_ && waiters_.empty()) share_->budget_waits_no_more(account_);
}

void Budget::grant_fitting(std::vector<std::function<void()>>& granted) {
  bool first = true;
  // Units that did not fit: no more do (a flood's thousands of waiters are passed over unasked).
  std::size_t least_refused = SIZE_MAX;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    const bool skipped = it->units == 0 ? !first : it->units >= least_refused;
    if (skipped || !take_if_fits(it->units, it->among_others || waiters_.size() > 1)) {
      if (it->units > 0) least_refused = std::min(least_refused, it->units);
      first = false;
      ++it;
      continue;
    }
    granted.push_back(std::move(it->ready));
    it = waiters_.erase(it);
  }
}

}  // namespace velk::tunnel
