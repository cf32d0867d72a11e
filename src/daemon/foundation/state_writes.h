#pragma once
// The state files the daemon keeps (the outbox, the bridge state, the claimed-job records, the
// health history, the update status ...) on a data folder that may be full, read-only or failing.
//
// A write the disk refuses does not fail its caller: the text is held in memory as the file's
// content for this process (loads read it through held_state_text), and written when a back-off
// has passed (1 s, doubling to 5 min), by the file's next write or by retry_held_state_writes (the
// tick). A file this build must keep as it is (a version it does not know) is held the same way and
// never written. A file the daemon cannot go on without that is there and cannot be read (EIO, a
// folder in its place) is read again only after the same back-off, and meanwhile the text this
// process last read or wrote stands for it; it is never taken for absent. Each fault is logged once per change of the file's state (refused
// or unreadable with one errno, or mended), not per attempt, and state_write_faults() lists the
// files at fault now for the health record. A held text is lost with the process: a write that must
// be on disk before the caller goes on (a job's record before it runs) asks for `Written`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_reader.h"
#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

// The first retry after a refusal, doubled after each refusal up to the cap.
inline constexpr std::chrono::seconds kStateWriteFirstRetry{1};
inline constexpr std::chrono::seconds kStateWriteRetryCap{300};

enum class StateWrite {
  Written,  // the file holds the text
  Held,     // refused now or lately, or kept as it is: the text waits in memory
};

// What a refused write's errno says about the data folder: "the disk is full" (ENOSPC, EDQUOT),
// "the file system is read-only" (EROFS), "the disk answers with I/O errors" (EIO), else the OS's
// own text.
std::string storage_fault_text(int error_number);

// Writes `text` as the file at `path` with `write` (which writes exactly the bytes it is given,
// replacing the file whole), or holds it:
// - the file is not refused: `write` runs; done, the file is Written; refused with an I/O error,
//   the text is Held, the refusal logged (ERROR) and the next attempt put off kStateWriteFirstRetry;
// - the file was refused and its retry time has not come, or it is kept as it is: the text
//   replaces the held one, Held, and nothing touches the disk;
// - its retry time has come: `write` runs; done, Written and logged (INFO) with how long the file
//   was held; refused again, Held and the back-off doubled, logged only when the errno changed.
// An error that is not the disk's (`write` failed before touching it: a JSON error) is returned
// as it is and nothing is held. Writes of one path are made one at a time; `write` may be called
// later from retry_held_state_writes, so it must take no lock its caller holds around this call.
Result<StateWrite> write_state_file(const std::filesystem::path& path, std::string text,
                                    const std::function<Status(std::string_view text)>& write);

// A file this build must not write (a version it does not know): kept as it is while the disk
// holds that file. Meanwhile its writes are held in memory as a refused one is, and never tried on
// the disk; `reason` ("is of version 2, which this build does not know") is said in one WARN line
// and stands as the file's fault. Each use of the file (held_state_text, write_state_file,
// read_state_text_standing_in) looks at the disk again: once it holds another file or none, the
// file is kept no more (said in an INFO line), what was held for it goes, and the disk's stands.
void keep_state_file_as_it_is(const std::filesystem::path& path, std::string_view reason);

// The file at `path` is one this build must not write (`reason`: "is of version 2, which this build
// does not know"): `text` is held as its content for this process, every later write is held too,
// and the file is never written by this process. Said once (WARN, "{file name} {reason}; kept as
// it is"); a health warning while it is kept, as keep_state_file_as_it_is says.
void keep_state_file(const std::filesystem::path& path, std::string text, std::string reason);

// What goes on while the file at `path` cannot be written, for the line that says so ("remote
// jobs go on, ...").
void describe_state_file(const std::filesystem::path& path, std::string meanwhile);

// The text held for `path`, newer than what the file holds; none when nothing is held.
std::optional<std::string> held_state_text(const std::filesystem::path& path);

// Writes the held texts whose retry time has come, each as its last write would have. A file
// whose write is under way elsewhere is left to the next call, so the caller never waits on one.
// Returns how many files it wrote.
std::size_t retry_held_state_writes();

// Which text a state file's read takes: what this process holds for it first (a load), or the
// disk's alone (a merge with what the file holds).
enum class StateText { HeldFirst, OnDisk };

// common::read_utf8_file_if_present for a state file written with write_state_file: with
// HeldFirst, the text held for it, when a write was refused, before the file's older one.
std::expected<std::optional<std::string>, common::FileReadError> read_state_text_if_present(
    const std::filesystem::path& path, const common::FileReadOptions& options = {},
    StateText which = StateText::HeldFirst);

// read_state_text_if_present for a file the daemon cannot go on without (the bootstrap state, the
// install plan, the bridge state), read on every tick: a file that is there and cannot be read (an
// OS error such as EIO, or not a regular file) is a read fault: logged (ERROR) once per change and
// listed by state_write_faults() while it lasts; meanwhile the text this process last read or
// wrote stands for it, and where there is none the error is returned (never none: a file that does
// not read is not absent). Each call reads the file again, as a read costs little and a mended
// file is then taken at once. A file too large or not UTF-8 is the caller's to judge and no fault
// here.
std::expected<std::optional<std::string>, common::FileReadError> read_state_text_standing_in(
    const std::filesystem::path& path, const common::FileReadOptions& options = {});

// What this process last read or wrote of the file at `path` stands for it no more: the caller
// found that text unusable and set the file aside.
void forget_state_text(const std::filesystem::path& path);

// Whether the file at `path` stands unreadable now (read_state_text_standing_in said so): a caller
// that cannot go on without it waits quietly, as the fault is said already.
bool state_file_unreadable(const std::filesystem::path& path);

// A file at fault now: since when (wall clock, Unix seconds), which way and with which errno.
struct StateWriteFault {
  enum class Kind { Refused, Kept, Unreadable };
  std::filesystem::path path;
  Kind kind = Kind::Refused;
  int error_number = 0;
  std::string detail;  // the error's text, or why the file is kept as it is
  std::uint64_t since_unix = 0;
};
// In the order of their paths; a file both unreadable and refused is listed once for each.
std::vector<StateWriteFault> state_write_faults();

// The health record's warning for a file at fault.
std::string state_write_fault_warning(const StateWriteFault& fault);

// The write fault standing for `path` as a short text ("write: I/O error: ...", or why it is kept
// as it is); none when its writes are not refused.
std::optional<std::string> state_write_fault_text(const std::filesystem::path& path);

// For a failure that recurs on every tick (a repair that cannot write, an outbox the disk will not
// give), said once per change: whether `fault` (none: the step went well) differs from the last
// one noted under `key`. The caller logs the fault, or that it ended, only then.
bool fault_changed(const std::string& key, const std::optional<std::string>& fault);

// Tests: forgets every file's state and held text, and every noted fault.
void forget_state_writes();

}  // namespace velk::daemon::foundation
