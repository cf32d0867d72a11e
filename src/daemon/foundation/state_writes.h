#pragma once
// The state files the daemon writes again and again (the outbox, the bridge state, the health
// history, the update status ...) on a data folder that may be full, read-only or failing.
//
// A write the disk refuses does not fail its caller: the text is held in memory as the file's
// content for this process (loads read it through held_state_text), and written when a back-off
// has passed, by the file's next write or by retry_held_state_writes (the tick). The refusal is
// logged once per change of the file's state (written, or refused with one errno), not on every
// write, and state_write_faults() lists the files refused now for the health record. A held text
// is lost with the process: a write that must be on disk before the caller goes on (a job's
// record before it runs) asks for `written` and decides itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

// The first retry after a refusal, doubled after each refusal up to the cap.
inline constexpr std::chrono::seconds kStateWriteFirstRetry{5};
inline constexpr std::chrono::seconds kStateWriteRetryCap{300};

enum class StateWrite {
  Written,  // the file holds the text
  Held,     // refused now or lately: the text waits in memory for a later write
};

// What a refused write's errno says about the data folder: "the disk is full" (ENOSPC, EDQUOT),
// "the file system is read-only" (EROFS), "the disk answers with I/O errors" (EIO), else the OS's
// own text.
std::string storage_fault_text(int error_number);

// Writes `text` as the file at `path` with `write` (which writes exactly the bytes it is given,
// replacing the file whole), or holds it:
// - the file is not refused: `write` runs; done, the file is Written; refused with an I/O error,
//   the text is Held, the refusal logged (ERROR) and the next attempt put off kStateWriteFirstRetry;
// - the file was refused and its retry time has not come: the text replaces the held one, Held,
//   and nothing touches the disk;
// - its retry time has come: `write` runs; done, Written and logged (INFO) with how long the file
//   was held; refused again, Held and the back-off doubled, logged only when the errno changed.
// An error that is not the disk's (`write` failed before touching it: a JSON error) is returned
// as it is and nothing is held. Writes of one path are made one at a time.
Result<StateWrite> write_state_file(const std::filesystem::path& path, std::string text,
                                    const std::function<Status(std::string_view text)>& write);

// A file this build must not write (a version it does not know): kept as it is for the rest of
// the process. From now on its writes are held in memory as a refused one is, and never tried on
// the disk; `reason` ("is of version 2, which this build does not know") is said in one WARN line
// and stands as the file's fault.
void keep_state_file_as_it_is(const std::filesystem::path& path, std::string_view reason);

// The text held for `path`, newer than what the file holds; none when nothing is held.
std::optional<std::string> held_state_text(const std::filesystem::path& path);

// Writes the held texts whose retry time has come, each as its last write would have. A file
// whose write is under way elsewhere is left to the next call, so the caller never waits on one.
// Returns how many files it wrote.
std::size_t retry_held_state_writes();

// A file refused now: since when (wall clock, Unix seconds) and with which errno.
struct StateWriteFault {
  std::filesystem::path path;
  int error_number = 0;
  std::uint64_t since_unix = 0;
  std::string kept_reason;  // set for a file kept as it is (no errno)
};
// In the order of their paths.
std::vector<StateWriteFault> state_write_faults();

// The health record's warning for a refused file.
std::string state_write_fault_warning(const StateWriteFault& fault);

// For a failure that recurs on every tick (a state file that cannot be read, a repair that cannot
// write), said once per change: whether `fault` (none: the step went well) differs from the last
// one noted under `key`. The caller logs the fault, or that it ended, only then.
bool fault_changed(const std::string& key, const std::optional<std::string>& fault);

// Tests: forgets every file's state and held text, and every noted fault.
void forget_state_writes();

}  // namespace velk::daemon::foundation
