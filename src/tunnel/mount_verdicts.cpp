#include "tunnel/mount_verdicts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "common/file_reader.h"

// Linux 6.8; the C library's headers may be older than the kernel.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

namespace velk::tunnel {

namespace {

// Far above a mount table with thousands of mounts.
constexpr std::size_t kMountTableLimit = std::size_t{8} << 20;
// Verdicts kept before they are all dropped: far above the mounts a device serves from.
constexpr std::size_t kKnownLimit = 4096;

// The mount id of `fd` of the kind `mask` asks for; none where the kernel gives no such id.
std::optional<std::uint64_t> mount_id(int fd, unsigned mask, dev_t* device = nullptr) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, mask, &st) != 0 || (st.stx_mask & mask) == 0) {
    return std::nullopt;
  }
  if (device) *device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
  return st.stx_mnt_id;
}

// Disk and memory file systems, whose open asks no peer.
bool local_type(std::string_view type) {
  static constexpr std::array<std::string_view, 21> kLocal = {
      "ext2",  "ext3",     "ext4",  "xfs",     "btrfs", "f2fs", "tmpfs",   "ramfs", "vfat",     "exfat",   "msdos",
      "ntfs3", "squashfs", "erofs", "iso9660", "udf",   "jfs",  "overlay", "zfs",   "bcachefs", "hfsplus"};
  return std::find(kLocal.begin(), kLocal.end(), type) != kLocal.end();
}

// The file system type of mount `id` in a mountinfo text; none when it is not there.
std::optional<std::string_view> mount_type(std::string_view table, std::uint64_t id) {
  while (!table.empty()) {
    const auto end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE ..."
    std::uint64_t line_id = 0;
    const auto [after_id, ec] = std::from_chars(line.data(), line.data() + line.size(), line_id);
    if (ec != std::errc() || after_id == line.data() || line_id != id) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view fs = line.substr(dash + 3);
    return fs.substr(0, fs.find(' '));
  }
  return std::nullopt;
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

bool MountVerdicts::opens_without_waiting(int fd) {
  const auto key = key_of(fd);
  if (!key) return false;
  std::lock_guard lock(mu_);
  // A reused id may name another file system since it was learned.
  if (!std::get<0>(*key) && !table_steady()) return false;
  const auto found = known_.find(*key);
  return found != known_.end() && found->second;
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
  const auto table = common::read_file_bytes("/proc/self/mountinfo", {.limit = kMountTableLimit});
  const auto type = table ? mount_type(*table, *shown) : std::nullopt;
  const bool local = type && local_type(*type);
  std::lock_guard lock(mu_);
  // A change while the table was read may have given the shown id to another mount: learned next time.
  if (!table_steady() || changes != changes_) return;
  if (known_.size() >= kKnownLimit) known_.clear();
  known_[*key] = local;
}

}  // namespace velk::tunnel
