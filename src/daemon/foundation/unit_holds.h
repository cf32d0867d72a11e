#pragma once
// The systemd units a running job stops, replaces or restarts itself (an update's installers, a
// factory reset): the tick's automatic recovery leaves each to its job. A unit has one owner at a
// time: a job that comes to hold a unit the recovery is restarting waits for that restart (a child
// with its own time limit) to end, and the recovery restarts a unit only while no job holds it.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velk::daemon::foundation {

// Held from construction until destruction.
class UnitHold {
 public:
  // `holder` names the job in the recovery's log ("a factory reset").
  UnitHold(std::vector<std::string> units, std::string holder);
  ~UnitHold();
  UnitHold(const UnitHold&) = delete;
  UnitHold& operator=(const UnitHold&) = delete;

 private:
  std::vector<std::string> units_;
  std::uint64_t id_ = 0;
};

// What the recovery learns of a unit a job holds.
struct UnitHeld {
  std::string holder;
  bool first_notice = false;  // the recovery has not been told of this hold before
};

// The recovery's turn on one unit, for its restart: no job takes the unit until it ends.
class RecoveryTurn {
 public:
  // The turn when no job holds the unit; else who holds it.
  static std::expected<RecoveryTurn, UnitHeld> take(std::string unit);
  ~RecoveryTurn();
  RecoveryTurn(RecoveryTurn&& other) noexcept;
  RecoveryTurn& operator=(RecoveryTurn&&) = delete;
  RecoveryTurn(const RecoveryTurn&) = delete;

 private:
  explicit RecoveryTurn(std::string unit) : unit_(std::move(unit)) {}
  std::string unit_;  // empty once moved from
};

}  // namespace velk::daemon::foundation
