#pragma once
// Whether opening a file on a mount may wait for a peer or a server: FUSE, NFS and the like send
// every open to theirs, a disk or memory file system does not, nor an overlay all of whose layers
// lie on such file systems. And whether reading one may wait for a device: a memory file system's
// never does. Learned from the mount table on a blocking thread and kept per mount, so that a
// worker only looks in a map before it opens or reads a file.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>

#include "daemon/foundation/file_descriptor.h"

namespace velk::tunnel {

class MountVerdicts {
 public:
  // How a mount is told apart. `Unique`: by the id the kernel never hands out again (Linux 6.8
  // on), where the kernel has one. `Reused`: by the id that /proc/self/mountinfo shows and the
  // device, both of which a new mount may get once the old one is gone; such verdicts are all
  // forgotten whenever the mount table changes.
  enum class Keys { Unique, Reused };
  explicit MountVerdicts(Keys keys = Keys::Unique);

  // The process's verdicts.
  static MountVerdicts& shared();

  // What may wait on a mount, from the most to the least.
  enum class Kind {
    MayWait,  // its opens may ask a peer or a server (FUSE, NFS), or it is not known not to
    Local,    // its opens never do, its reads may wait for a device (a disk file system)
    Memory,   // it keeps its files in memory (tmpfs, ramfs): no open or read waits
  };

  // True only for the mount of `fd` already known to open files without waiting. For a worker:
  // asks the kernel nothing that a file system's server answers.
  bool opens_without_waiting(int fd) { return verdict(fd).value_or(false); }
  // The verdict on whether the mount of `fd` opens files without waiting; none while not known.
  std::optional<bool> verdict(int fd) {
    const auto known = kind(fd);
    if (!known) return std::nullopt;
    return *known != Kind::MayWait;
  }
  // What may wait on the mount of `fd`; none while it is not known. As cheap as verdict().
  std::optional<Kind> kind(int fd);
  // Reads the mount table when the mount of `fd` is not known yet; a change of the table during
  // the read leaves it unknown. For a blocking thread.
  void learn(int fd);

 private:
  // (unique, id, device); the device only for a reused id.
  using Key = std::tuple<bool, std::uint64_t, dev_t>;
  std::optional<Key> key_of(int fd) const;
  // Under mu_: false when the table changed since last asked (the reused verdicts forgotten) or
  // cannot be watched.
  bool table_steady();
  std::optional<Kind> find_locked(const Key& key) const;

  const Keys keys_;
  // Every worker looks here before each file it opens: lookups share it.
  std::shared_mutex mu_;
  daemon::foundation::FileDescriptor table_watch_;  // /proc/self/mountinfo, polled for a change
  std::uint64_t changes_ = 0;
  std::map<Key, Kind> known_;
};

}  // namespace velk::tunnel
