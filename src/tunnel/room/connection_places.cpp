#include "tunnel/room/connection_places.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace velk::tunnel {

namespace {

// Each connection costs two descriptors and a served file: with the local servers' quarter for
// other clients, the daemon keeps more than a third of its limit for everything else.
std::size_t process_capacity() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 15;
  return std::max<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 8, 1);
}

}  // namespace

PlaceHolder::PlaceHolder(std::shared_ptr<ConnectionPlaces> places, std::function<void()> shed)
    : places_(std::move(places)), shed_(std::move(shed)) {}

PlaceHolder::~PlaceHolder() { places_->leave(*this); }

std::optional<std::uint64_t> PlaceHolder::take_or_wait(std::function<void()> ready) {
  std::vector<std::function<void()>> shedding;
  std::optional<std::uint64_t> ticket;
  {
    std::lock_guard lock(places_->mu_);
    const bool ahead = std::any_of(places_->waiters_.begin(), places_->waiters_.end(),
                                   [this](const auto& w) { return w.holder == this; });
    if (!ahead && places_->fits_locked(*this)) {
      ++places_->held_;
      ++held_;
      return std::nullopt;
    }
    ticket = ++places_->next_ticket_;
    places_->waiters_.push_back(ConnectionPlaces::Waiter{*ticket, this, std::move(ready)});
    places_->collect_shedding(shedding);
  }
  for (auto& shed : shedding) shed();
  return ticket;
}

bool PlaceHolder::withdraw(std::uint64_t ticket) {
  std::lock_guard lock(places_->mu_);
  auto& waiters = places_->waiters_;
  const auto found = std::find_if(waiters.begin(), waiters.end(), [&](const auto& w) { return w.ticket == ticket; });
  if (found == waiters.end()) return false;
  waiters.erase(found);
  return true;
}

// Asked as each exchange ends, by every worker: the process's lock is not taken for it. A look a
// moment old keeps or lets go of one idle connection, which the next look puts right.
bool PlaceHolder::over_share() const {
  return held_.load(std::memory_order_relaxed) > places_->share_now_.load(std::memory_order_relaxed);
}

std::size_t PlaceHolder::held() const {
  std::lock_guard lock(places_->mu_);
  return held_;
}

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
  if (this != &other) {
    give_back();
    holder_ = std::move(other.holder_);
  }
  return *this;
}

ConnectionPlace::~ConnectionPlace() { give_back(); }

void ConnectionPlace::give_back() {
  if (auto holder = std::exchange(holder_, nullptr)) holder->places_->give_back(*holder);
}

const std::shared_ptr<ConnectionPlaces>& ConnectionPlaces::process() {
  // Never destroyed: connections may go while the process exits.
  static const auto* places = new std::shared_ptr<ConnectionPlaces>(std::make_shared<ConnectionPlaces>(process_capacity()));
  return *places;
}

std::shared_ptr<PlaceHolder> ConnectionPlaces::join(std::function<void()> shed) {
  auto holder = std::make_shared<PlaceHolder>(shared_from_this(), std::move(shed));
  std::lock_guard lock(mu_);
  holders_.push_back(holder.get());
  share_now_.store(share_locked(), std::memory_order_relaxed);
  return holder;
}

std::size_t ConnectionPlaces::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ConnectionPlaces::share() const {
  std::lock_guard lock(mu_);
  return share_locked();
}

std::size_t ConnectionPlaces::share_locked() const {
  return std::max<std::size_t>(capacity_ / std::max<std::size_t>(holders_.size(), 1), 1);
}

bool ConnectionPlaces::fits_locked(const PlaceHolder& holder) const {
  return held_ < capacity_ && holder.held_ < share_locked();
}

void ConnectionPlaces::leave(PlaceHolder& holder) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    std::erase(holders_, &holder);
    share_now_.store(share_locked(), std::memory_order_relaxed);
    // Its waiters went with the requests that held it; the parts of the others grow.
    std::erase_if(waiters_, [&](const auto& w) { return w.holder == &holder; });
    grant_fitting(granted);
  }
  for (auto& ready : granted) ready();
}

void ConnectionPlaces::give_back(PlaceHolder& holder) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    --held_;
    --holder.held_;
    grant_fitting(granted);
  }
  for (auto& ready : granted) ready();
}

void ConnectionPlaces::grant_fitting(std::vector<std::function<void()>>& granted) {
  // A client at its part waits behind its own earlier waiters only, never holding up another's.
  for (auto it = waiters_.begin(); it != waiters_.end() && held_ < capacity_;) {
    if (!fits_locked(*it->holder)) {
      ++it;
      continue;
    }
    ++held_;
    ++it->holder->held_;
    granted.push_back(std::move(it->ready));
    it = waiters_.erase(it);
  }
}

void ConnectionPlaces::collect_shedding(std::vector<std::function<void()>>& shedding) {
  if (held_ < capacity_) return;
  const std::size_t share = share_locked();
  for (PlaceHolder* holder : holders_) {
    if (holder->held_ > share && holder->shed_) shedding.push_back(holder->shed_);
  }
}

}  // namespace velk::tunnel
