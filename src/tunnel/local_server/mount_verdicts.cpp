#include "tunnel/local_server/mount_verdicts.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_reader.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/kernel_calls.h"
#include "daemon/foundation/mount_table.h"

// Linux 6.8; the C library's headers may be older than the kernel.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

namespace velk::tunnel {

namespace {

// Verdicts kept before they are all dropped: far above the mounts a device serves from.
constexpr std::size_t kKnownLimit = 4096;

// The mount id of `fd` of the kind `mask` asks for; none where the kernel gives no such id.
std::optional<std::uint64_t> mount_id(int fd, unsigned mask, dev_t* device = nullptr) {
  // Where statx is refused there is no mount id: fstat in its stead would tell none either.
  struct statx st {};
  if (daemon::foundation::stat_descriptor(fd, AT_STATX_DONT_SYNC, mask, st, daemon::foundation::StatFallback::None) != 0 ||
      (st.stx_mask & mask) == 0) {
    return std::nullopt;
  }
  if (device) *device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
  return st.stx_mnt_id;
}

// Disk and memory file systems, whose open asks no peer. Stacking file systems other than
// overlay (ecryptfs, aufs, fuse-overlayfs as FUSE) are not among them: their layers are not known.
// Of them, those that keep their files in memory read none from a device (a page of tmpfs in swap
// is read back as the daemon's own memory would be).
MountVerdicts::Kind type_kind(std::string_view type) {
  static constexpr std::array<std::string_view, 18> kDisk = {
      "ext2",  "ext3",     "ext4",  "xfs",   "btrfs",   "f2fs", "vfat", "exfat", "msdos",
      "ntfs3", "squashfs", "erofs", "iso9660", "udf",   "jfs",  "zfs",  "bcachefs", "hfsplus"};
  if (type == "tmpfs" || type == "ramfs") return MountVerdicts::Kind::Memory;
  if (std::find(kDisk.begin(), kDisk.end(), type) != kDisk.end()) return MountVerdicts::Kind::Local;
  return MountVerdicts::Kind::MayWait;
}

// Overlays on overlays: the kernel stacks at most two.
constexpr int kStackDepth = 4;

// The mount (its shown id) of a layer folder, found from the kernel's caches alone: a layer on a
// file system that waits holds no thread here. None for a relative name (the mounter's working
// folder) or a walk the caches cannot finish.
std::optional<std::uint64_t> layer_mount(const std::string& layer) {
  if (!layer.starts_with('/')) return std::nullopt;
  const auto folder = daemon::foundation::open_resolved(AT_FDCWD, layer.c_str(), O_PATH | O_DIRECTORY,
                                                        RESOLVE_NO_MAGICLINKS, daemon::foundation::LookupMode::CachedOnly);
  if (!folder) return std::nullopt;
  return mount_id(folder.get(), STATX_MNT_ID);
}

// What may wait on mount `shown` (the table's id): its own file system's kind, or for an overlay
// the least local of its layers' kinds, since its opens and reads go to the layers' files.
MountVerdicts::Kind judge(std::string_view table, std::uint64_t shown) {
  using Kind = MountVerdicts::Kind;
  Kind kind = Kind::Memory;
  std::vector<std::pair<std::uint64_t, int>> pending{{shown, 0}};  // (mount, overlays above it)
  while (!pending.empty() && kind != Kind::MayWait) {
    const auto [id, depth] = pending.back();
    pending.pop_back();
    const auto mount = daemon::foundation::find_mount(table, id);
    if (!mount) return Kind::MayWait;
    if (mount->type != "overlay") {
      kind = std::min(kind, type_kind(mount->type));
      continue;
    }
    const auto layers = daemon::foundation::overlay_layers(mount->super_options);
    if (!layers || depth == kStackDepth) return Kind::MayWait;
    for (const auto& layer : *layers) {
      const auto on = layer_mount(layer);
      if (!on) return Kind::MayWait;
      pending.emplace_back(*on, depth + 1);
    }
  }
  return kind;
}

}  // namespace

MountVerdicts::MountVerdicts(Keys keys)
    : keys_(keys), table_watch_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

MountVerdicts& MountVerdicts::shared() {
  static MountVerdicts verdicts;
  return verdicts;
}

std::optional<MountVerdicts::Key> MountVerdicts::key_of(int fd) const {
  if (keys_ == Keys::Unique) {
    if (const auto id = mount_id(fd, STATX_MNT_ID_UNIQUE)) return Key{true, *id, 0};
  }
  dev_t device = 0;
  if (const auto id = mount_id(fd, STATX_MNT_ID, &device)) return Key{false, *id, device};
  return std::nullopt;
}

bool MountVerdicts::table_steady() {
  if (!table_watch_) return false;
  // The kernel flags the open table once per change, and the poll takes the flag down.
  pollfd watch{table_watch_.get(), POLLPRI, 0};
  if (::poll(&watch, 1, 0) == 0 || (watch.revents & (POLLPRI | POLLERR)) == 0) return true;
  ++changes_;
  std::erase_if(known_, [](const auto& verdict) { return !std::get<0>(verdict.first); });
  return false;
}

std::optional<MountVerdicts::Kind> MountVerdicts::kind(int fd) {
  const auto key = key_of(fd);
  if (!key) return std::nullopt;
  // A reused id may name another file system since it was learned: the table is looked at, alone.
  if (!std::get<0>(*key)) {
    std::lock_guard lock(mu_);
    if (!table_steady()) return std::nullopt;
    return find_locked(*key);
  }
  std::shared_lock lock(mu_);
  return find_locked(*key);
}

std::optional<MountVerdicts::Kind> MountVerdicts::find_locked(const Key& key) const {
  const auto found = known_.find(key);
  if (found == known_.end()) return std::nullopt;
  return found->second;
}

void MountVerdicts::learn(int fd) {
  const auto key = key_of(fd);
  if (!key) return;
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(mu_);
    // A unique id names its mount for good: nothing more to ask.
    if (std::get<0>(*key) && known_.contains(*key)) return;
    // A change flagged before now is taken down (and the reused verdicts with it), so that only
    // one during the read below keeps the verdict from being learned.
    (void)table_steady();
    if (known_.contains(*key)) return;
    changes = changes_;
  }
  // The table names mounts by the id it shows; the descriptor holds its mount, so both ids name one.
  const auto shown = std::get<0>(*key) ? mount_id(fd, STATX_MNT_ID) : std::optional(std::get<1>(*key));
  if (!shown) return;
  // A table that cannot be read leaves the mount unknown-local: its opens go to the blocking threads.
  const auto table = daemon::foundation::read_mount_table();
  const Kind kind = table ? judge(*table, *shown) : Kind::MayWait;
  std::lock_guard lock(mu_);
  // A change while the table was read may have given the shown id to another mount: learned next time.
  if (!table_steady() || changes != changes_) return;
  if (known_.size() >= kKnownLimit) known_.clear();
  known_[*key] = kind;
}

}  // namespace velk::tunnel
