#pragma once
// Mount verdicts made for a test's set-up. Tests run beside others that mount and unmount file
// systems in the same mount namespace, and a change of the table while it is read leaves the
// verdict unmade until the next read (as the daemon's next request would learn it).

#include <optional>

#include "tunnel/local_server/mount_verdicts.h"

namespace velk::tunnel {

// What may wait on the mount of `fd`, once a verdict is made; none only if the table never held
// still for a read in a thousand tries. Only whether a verdict was made is asked, never which.
inline std::optional<MountVerdicts::Kind> learned_kind(MountVerdicts& verdicts, int fd) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    verdicts.learn(fd);
    if (const auto kind = verdicts.kind(fd)) return kind;
  }
  return std::nullopt;
}

// The verdict on whether the mount of `fd` opens files without waiting, as learned_kind() makes it.
inline std::optional<bool> learned(MountVerdicts& verdicts, int fd) {
  const auto kind = learned_kind(verdicts, fd);
  if (!kind) return std::nullopt;
  return *kind != MountVerdicts::Kind::MayWait;
}

}  // namespace velk::tunnel
