#pragma once
// The open-file limit the daemon was started with. The daemon raises its own soft limit for its
// servers and tunnels; the 1,024 default exists for programs that use select(), and programs that
// close every descriptor up to the limit slow down with it, so every child gets the original back.

namespace velk::daemon::foundation {

// Raises the soft open-file limit to the hard one, noting the soft limit it had first. For
// `main`, before anything reads the limit (a test may call it again to note another).
void raise_open_file_limit();

// In a child between its fork (or clone) and exec, where only system calls may run: sets the soft
// open-file limit back to the one noted by raise_open_file_limit (below the hard limit the child
// has), or leaves it when none was noted.
void restore_starting_limits() noexcept;

}  // namespace velk::daemon::foundation
