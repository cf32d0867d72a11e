#pragma once
// Mount verdicts made for a test's set-up. Tests run beside others that mount and unmount file
// systems in the same mount namespace, and a change of the table while it is read leaves the
// verdict unmade until the next read (as the daemon's next request would learn it).

#include <optional>

#include "tunnel/local_server/mount_verdicts.h"

namespace velk::tunnel {

// The verdict on the mount of `fd` once one is made; none only if the table never held still
// for a read in a thousand tries. Only whether a verdict was made is asked, never which.
inline std::optional<bool> learned(MountVerdicts& verdicts, int fd) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    verdicts.learn(fd);
    if (const auto verdict = verdicts.verdict(fd)) return verdict;
  }
  return std::nullopt;
}

}  // namespace velk::tunnel
