#pragma once
// The tree removal's watch on the folders it walks down through: whether any of them moved.

#include <expected>
#include <optional>
#include <string>

#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/readiness_ring.h"

namespace velk::daemon::foundation::tree_removal {

// Watches the folders a removal walks down through for being moved (inotify, IN_MOVE_SELF), so that
// a look before each removal tells whether any of them moved since the last: no path is built
// and nothing is looked up, at any depth. Past kReadsBeforeRing reads, the queue of the watches
// is read only once a ring (ReadinessRing) shows something in it, so a removal costs no call
// beside itself while nothing moves; where io_uring is refused it is read before each removal. A folder the kernel will not
// watch (no inotify, no /proc, out of watches) is left to the path checks.
class MoveWatch {
 public:
  MoveWatch();

  // The watch of the folder `fd`, or -1. Renames out of it are watched too, for the folder the
  // walk has just opened in it and not watched yet (expect_in_place).
  int watch(int fd) const;
  void unwatch(int watch) const;
  // The next moved() also tells whether the entry `name` of the folder watched by `watch` was
  // renamed: the folder the walk opened there moved before its own watch began.
  void expect_in_place(int watch, std::string name) {
    opened_in_ = watch;
    opened_name_ = std::move(name);
  }

  // Whether a watched folder moved since the last call (or the kernel dropped events, which may
  // have said so). The errno of a failed read.
  std::expected<bool, int> moved();

 private:
  // How many reads of the queue a removal makes before it sets up a ring to ask instead. Setting
  // one up and mapping it costs about what 200 reads do, so a tree of a few hundred files is
  // removed without one.
  static constexpr int kReadsBeforeRing = 256;
  // How many reads in a row find nothing before the ring is armed again once it told of events.
  // Arming it costs more than a read, and a walk that removes a folder each few checks (a chain)
  // finds that folder's watch gone (IN_IGNORED) at each: it reads as it would without a ring.
  static constexpr int kQuietReadsBeforeArming = 8;

  // The queue was just read empty, having held events (`found`) or not: the ring is set up, or
  // armed again, to tell when anything comes.
  void read_empty(bool found);

  FileDescriptor fd_;
  int opened_in_ = -1;
  std::string opened_name_;
  int reads_ = 0;
  int quiet_reads_ = 0;
  std::optional<ReadinessRing> ring_;
  bool armed_ = false;  // the ring is set up and armed, and tells whether anything came since
};

}  // namespace velk::daemon::foundation::tree_removal
