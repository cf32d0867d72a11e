#pragma once
// What the test FUSE programs (slow_fuse_main.cpp, eio_fuse_main.cpp) share: a server that dies
// with the test that started it, and its mount, "mounted" on stdout, and its serving loop.
// Include after fuse_lowlevel.h (or fuse.h) with FUSE_USE_VERSION defined.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace velk::testing::fuse_serving {

// Killed with its parent, and in any case after 10 minutes. False when the parent is gone already.
inline bool tie_to_parent() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return false;
  ::alarm(600);
  return true;
}

// Blocks SIGUSR1 and SIGUSR2 (call it before any other thread starts, so that only its own takes
// them) and takes them one at a time on a thread of its own: `change(true)` for SIGUSR1,
// `change(false)` for SIGUSR2, each then printed as "switched to " `on` or `off` once made, so that
// the test goes on only then.
inline void take_switches(std::function<void(bool)> change, std::string on, std::string off) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, change = std::move(change), on = std::move(on), off = std::move(off)] {
    for (;;) {
      int signal = 0;
      if (::sigwait(&signals, &signal) != 0) return;
      change(signal == SIGUSR1);
      std::cout << "switched to " + (signal == SIGUSR1 ? on : off) + "\n" << std::flush;
    }
  }).detach();
}

// Mounts `session` at `mountpoint`, says "mounted" and serves until SIGTERM or SIGINT; then unmounts.
// The caller destroys the session (or the high-level file system holding it). The exit code: 3
// when it cannot mount here.
inline int mount_and_serve(fuse_session* session, const char* mountpoint) {
  if (fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, mountpoint) != 0) return 3;
  std::cout << "mounted" << std::endl;
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, 64);
  fuse_loop_cfg_set_idle_threads(config, 64);
  const int result = fuse_session_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  return result == 0 ? 0 : 1;
}

}  // namespace velk::testing::fuse_serving
