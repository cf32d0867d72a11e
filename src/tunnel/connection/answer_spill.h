#pragma once
// Where a tunnel's large answers keep what does not fit their window until their message may
// begin: unnamed files in the daemon's runtime folder, as an HTTP proxy keeps an upstream's body in
// temporary files past its buffers. Nothing of them has a name on disk, so a daemon that stops
// leaves nothing behind; a file system without unnamed files gets a file with a fresh name,
// unlinked as soon as it is made. A tunnel keeps a few such files open, each lent to one answer
// at a time and emptied between answers.
//
// Every step that may wait on the file system (make, write, read, empty, close) runs on the
// tunnel runtime's blocking threads; a worker reads back only what the page cache holds
// (read_cached), or a file of a memory file system.
//
// The files of the whole process hold at most kProcessSpillBytes together. Where no file can be
// had (no folder set, the folder refused, too little free space, the process's bound reached) or a
// write fails, the answer is read as its broker takes it instead; a failure is logged once and no
// file is tried for kSpillBackOff, so a full or failing disk costs one line and no loop.

#include <sys/types.h>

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

// The steps of a file that may wait on its file system: blocking threads only.
enum class SpillStep { Make, Write, Read, Empty, Close };

class SpillFile {
 public:
  // A new empty file in `folder` for up to `expected` bytes; the errno of the failure (ENOSPC when
  // the folder's free space is below the floor) otherwise.
  static std::expected<SpillFile, int> make(const std::filesystem::path& folder, std::uint64_t expected);
  SpillFile(SpillFile&&) noexcept = default;
  SpillFile& operator=(SpillFile&&) noexcept = default;
  ~SpillFile();

  // Writes `bytes` at `offset`: 0, or the errno of the failure.
  int write(std::uint64_t offset, std::string_view bytes);
  // Reads `size` bytes at `offset` into `into`: 0, or the errno of the failure (EIO for a file cut short).
  int read(std::uint64_t offset, char* into, std::size_t size) const;
  // Up to `size` bytes at `offset` without waiting, for a worker: what the page cache holds (all of
  // it on a memory file system). The count (0 where the read would wait, or reads that refuse to
  // wait are refused), or -1 with errno.
  ssize_t read_cached(std::uint64_t offset, char* into, std::size_t size) const;
  // Cuts it to nothing: 0, or the errno of the failure.
  int empty();

 private:
  SpillFile(daemon::foundation::FileDescriptor fd, bool in_memory);
  daemon::foundation::FileDescriptor fd_;
  bool in_memory_ = false;  // on tmpfs or ramfs: no read of it waits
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
// The bytes ever written to spill files by the process.
std::uint64_t spill_bytes_written();
// The spill files the process holds open.
std::size_t spill_files_open();

// While the guard lives, every `step` of a spill file waits until release() (or the guard's end),
// and no read is found in the page cache: what a stalled file system does to it.
class ScopedSpillStepHeld {
 public:
  explicit ScopedSpillStepHeld(SpillStep step);
  ~ScopedSpillStepHeld();
  ScopedSpillStepHeld(const ScopedSpillStepHeld&) = delete;
  ScopedSpillStepHeld& operator=(const ScopedSpillStepHeld&) = delete;
  // The steps that began to wait so far.
  std::size_t held() const;
  void release();
};

}  // namespace velk::tunnel
