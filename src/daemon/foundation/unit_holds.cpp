#include "daemon/foundation/unit_holds.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace velk::daemon::foundation {
namespace {

struct Hold {
  std::uint64_t id;
  std::string holder;
  bool noticed = false;
};

struct Holds {
  std::mutex mu;
  std::condition_variable turn_ended;
  std::uint64_t next_id = 1;
  std::map<std::string, std::vector<Hold>, std::less<>> held;
  std::set<std::string, std::less<>> recovering;
};

Holds& holds() {
  static auto* h = new Holds;  // outlives every thread that may still hold a unit at exit
  return *h;
}

}  // namespace

UnitHold::UnitHold(std::vector<std::string> units, std::string holder) : units_(std::move(units)) {
  Holds& h = holds();
  std::unique_lock lock(h.mu);
  h.turn_ended.wait(lock, [&] {
    return std::ranges::none_of(units_, [&](const std::string& unit) { return h.recovering.contains(unit); });
  });
  id_ = h.next_id++;
  for (const std::string& unit : units_) h.held[unit].push_back(Hold{id_, holder});
}

UnitHold::~UnitHold() {
  Holds& h = holds();
  std::lock_guard lock(h.mu);
  for (const std::string& unit : units_) {
    const auto at = h.held.find(unit);
    if (at == h.held.end()) continue;
    std::erase_if(at->second, [&](const Hold& hold) { return hold.id == id_; });
    if (at->second.empty()) h.held.erase(at);
  }
}

std::expected<RecoveryTurn, UnitHeld> RecoveryTurn::take(std::string unit) {
  Holds& h = holds();
  std::lock_guard lock(h.mu);
  if (const auto at = h.held.find(unit); at != h.held.end()) {
    Hold& first = at->second.front();
    const bool first_notice = !first.noticed;
    first.noticed = true;
    return std::unexpected(UnitHeld{first.holder, first_notice});
  }
  h.recovering.insert(unit);
  return RecoveryTurn(std::move(unit));
}

RecoveryTurn::RecoveryTurn(RecoveryTurn&& other) noexcept : unit_(std::move(other.unit_)) { other.unit_.clear(); }

RecoveryTurn::~RecoveryTurn() {
  if (unit_.empty()) return;
  Holds& h = holds();
  {
    std::lock_guard lock(h.mu);
    h.recovering.erase(unit_);
  }
  h.turn_ended.notify_all();
}

}  // namespace velk::daemon::foundation
