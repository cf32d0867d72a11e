#pragma once
// The system calls newer than the oldest kernel or sandbox profile the daemon runs under: a kernel
// before the call answers ENOSYS, a container runtime's or systemd unit's seccomp profile older
// than the call answers EPERM. Those strace shows the daemon and its libraries making (publish,
// tunnel, file bridge, shells, delete, update: openat2, statx, preadv2, getrandom, pidfd_open,
// pidfd_send_signal, close_range, clone3, rseq), and the others of their age its code or libraries
// may come to make.

#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::testing {

struct NewerCall {
  long number;       // SYS_...
  const char* name;
};

std::span<const NewerCall> newer_calls();

// From now on every newer call of this thread, of the threads it starts and of the programs it
// runs fails with `error`, as an older profile or kernel refuses it. With EPERM clone3 is left
// allowed: refused so, glibc has no way to start a thread, and the daemon stops at start saying so.
// False where the filter cannot be put in place.
bool refuse_newer_calls(int error);

// The refusals the daemon-level tests run the daemon under: 0 (as it is), EPERM and ENOSYS.
inline constexpr int kNewerCallRefusals[] = {0, EPERM, ENOSYS};

// The launcher (for DaemonProcess::launched_through) that runs a program with every newer call
// refused with `error`; none for 0.
std::vector<std::string> newer_calls_refused_launcher(int error);

// Names a case of such a table: "AsItIs", "Eperm" or "Enosys".
std::string refusal_name(const ::testing::TestParamInfo<int>& info);

}  // namespace velk::testing
