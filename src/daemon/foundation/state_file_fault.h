#pragma once
// The standing of a state file the daemon cannot always write (a full, read-only or failing disk):
// a fault is said once when it starts or changes and once when it ends, never per attempt, and a
// write that failed is tried again only after a back-off that doubles from one second to five
// minutes, so no write failure becomes a loop of attempts or log lines.
// Not locked: the owner holds the file's lock around every call.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

class StateFileFault {
 public:
  static constexpr std::chrono::seconds kFirstBackOff{1};
  static constexpr std::chrono::seconds kLongestBackOff{300};

  // `name`: the file's name in the log lines; `consequence`: what goes on while it cannot be
  // written ("remote jobs go on; ...").
  StateFileFault(std::string name, std::string path, std::string consequence);

  // A write or read failed with `error`: a WARN line when the fault is not the one said last
  // (another errno or text), and the next attempt waits for the back-off.
  void failed(std::string_view action, const DaemonError& error);
  // The file cannot be written for a reason that no retry mends (a version this build does not
  // know): said once, and due() stays false.
  void refused(std::string_view reason);
  // An attempt succeeded: an INFO line when a fault was standing.
  void succeeded();

  // Whether an attempt may be made now: no fault, or its back-off has passed.
  bool due() const;
  // The standing fault's text ("write: I/O error: Read-only file system (os error 30)"), none when
  // there is none.
  const std::optional<std::string>& fault() const { return said_; }

 private:
  std::string name_, path_, consequence_;
  std::optional<std::string> said_;
  std::optional<std::string> said_key_;  // what makes two faults the same: the action and errno
  bool refused_ = false;
  std::chrono::steady_clock::duration back_off_{};
  std::chrono::steady_clock::time_point next_attempt_{};
};

}  // namespace velk::daemon::foundation
