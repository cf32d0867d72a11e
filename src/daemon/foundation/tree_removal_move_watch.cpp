#include "daemon/foundation/tree_removal_move_watch.h"

#include <cerrno>
#include <cstddef>
#include <utility>

#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace velk::daemon::foundation::tree_removal {

MoveWatch::MoveWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

int MoveWatch::watch(int fd) const {
  if (!fd_) return -1;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return ::inotify_add_watch(fd_.get(), link.c_str(), IN_MOVE_SELF | IN_MOVED_FROM | IN_ONLYDIR);
}

void MoveWatch::unwatch(int watch) const {
  if (fd_ && watch >= 0) (void)::inotify_rm_watch(fd_.get(), watch);
}

std::expected<bool, int> MoveWatch::moved() {
  if (!fd_) return false;
  // Nothing queued since the queue was last read empty: told with no call.
  if (armed_ && !ring_->readable()) {
    opened_in_ = -1;
    return false;
  }
  armed_ = false;  // what the ring told is taken by this read
  bool moved = false;
  bool found = false;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t length = ::read(fd_.get(), events, sizeof events);
    if (length < 0) {
      if (errno == EINTR) continue;
      opened_in_ = -1;
      if (errno != EAGAIN) return std::unexpected(errno);
      read_empty(found);
      return moved;
    }
    found = true;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      moved = moved || (event->mask & (IN_MOVE_SELF | IN_Q_OVERFLOW)) != 0 ||
              ((event->mask & IN_MOVED_FROM) != 0 && event->wd == opened_in_ && event->len > 0 &&
               opened_name_ == event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    // A read gives every event queued that fits: with room for one more left, none was.
    if (static_cast<std::size_t>(length) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof events) {
      opened_in_ = -1;
      read_empty(found);
      return moved;
    }
  }
}

void MoveWatch::read_empty(bool found) {
  quiet_reads_ = found ? 0 : quiet_reads_ + 1;
  if (!ring_) {
    if (++reads_ < kReadsBeforeRing) return;
    ring_.emplace(fd_.get());
  } else if (quiet_reads_ >= kQuietReadsBeforeArming) {
    ring_->rearm();
  } else {
    return;
  }
  armed_ = ring_->available();
  quiet_reads_ = 0;
}

}  // namespace velk::daemon::foundation::tree_removal
