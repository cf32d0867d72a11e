#pragma once
// Where a tunnel's large answers keep what does not fit their window until their message may
// begin: one unnamed file per answer in the daemon's runtime folder, as an HTTP proxy keeps an
// upstream's body in temporary files past its buffers. Nothing of it has a name on disk, so a
// daemon that stops leaves nothing behind; a file system without unnamed files gets a file with a
// fresh name, unlinked as soon as it is made.
//
// The files of the whole process hold at most kProcessSpillBytes together. Where no file can be
// had (no folder set, the folder refused, too little free space, the process's bound reached) or a
// write fails, the answer is read as its broker takes it instead; a failure is logged once and no
// file is tried for kSpillBackOff, so a full or failing disk costs one line and no loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "daemon/foundation/file_descriptor.h"

namespace velk::tunnel {

inline constexpr std::size_t kProcessSpillBytes = 512 * 1024 * 1024;
// A folder with less than this free besides the file takes none: the daemon's state files need it more.
inline constexpr std::uint64_t kSpillFreeSpaceFloor = 256 * 1024 * 1024;
inline constexpr auto kSpillBackOff = std::chrono::seconds(30);

class SpillFile {
 public:
  // A new empty file in `folder` for up to `expected` bytes; the errno of the failure (ENOSPC when
  // the folder's free space is below the floor) otherwise.
  static std::expected<SpillFile, int> make(const std::filesystem::path& folder, std::uint64_t expected);

  // Appends `bytes`: 0, or the errno of the failure (the file then holds what it held before).
  int append(std::string_view bytes);
  // Reads `size` bytes at `offset` into `into`: 0, or the errno of the failure (EIO for a file cut short).
  int read(std::uint64_t offset, char* into, std::size_t size) const;
  std::uint64_t size() const { return size_; }

 private:
  explicit SpillFile(daemon::foundation::FileDescriptor fd) : fd_(std::move(fd)) {}
  daemon::foundation::FileDescriptor fd_;
  std::uint64_t size_ = 0;
};

// The bytes the files of the process hold, within kProcessSpillBytes: taken before they are
// written, given back once read back or dropped. Any thread.
bool take_spill_room(std::size_t bytes);
// The same past the bound: what a file took beyond the room it asked for.
void take_spill_room_anyway(std::size_t bytes);
void give_spill_room(std::size_t bytes);
std::size_t spill_room_held();

// Whether an answer may be kept in a file now: not within kSpillBackOff of a failure.
bool spill_allowed();
// A file could not be made or written: said once (per back-off), and no file is tried for a while.
void spill_failed(const std::filesystem::path& folder, int error, std::string_view what);

// Test seams: while the guard lives, files are made as on a file system without unnamed files;
// the back-off is forgotten at once.
class ScopedUnnamedSpillUnavailable {
 public:
  ScopedUnnamedSpillUnavailable();
  ~ScopedUnnamedSpillUnavailable();
  ScopedUnnamedSpillUnavailable(const ScopedUnnamedSpillUnavailable&) = delete;
  ScopedUnnamedSpillUnavailable& operator=(const ScopedUnnamedSpillUnavailable&) = delete;
};
void forget_spill_back_off();

}  // namespace velk::tunnel
