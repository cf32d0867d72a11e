#pragma once
// Browser shell fixtures: a fake `script` that runs the shell text without a terminal, small
// shells that print, end or leave a background job behind, and a check that a process is gone.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"

namespace velk::testing {

// `script -q -f -c SHELL /dev/null` runs SHELL with /bin/sh, its standard error joined to standard
// output as a terminal would; the call's process group is the shell's.
void install_fake_script(FakeBin& bin);

class ShellFixtures {
 public:
  ShellFixtures() = default;

  // A shell running `body` with /bin/sh (it ignores the "-i" of the direct form).
  std::string shell(const std::string& name, const std::string& body) const;
  // Shells that end by themselves first read the size line the bridge writes at start: one gone
  // before it is written fails its start (a broken pipe), which is not what these are for.
  // Prints `text` (printf format) and exits with `code`.
  std::string print_then_exit(const std::string& text, int code) const;
  // Prints the bytes E2 82, then, in a second write a moment later, AC and a line end.
  std::string split_utf8() const;
  // Starts `sleep 1000` in the background, prints "pid:{its pid}" and then, with `stay`, copies
  // its input to its output until closed, else reads the size line and exits 0.
  std::string background_sleep(bool stay) const;
  // A bash script that leaves jobs meant to outlive it: "sleep {marker}N" started with `&`,
  // `& disown`, `nohup`, in a subshell that ignores SIGHUP, under `setsid`, and under `setsid -f`
  // (N = 1..6); then it prints "started" and, with `stay`, copies its input to its output, else
  // exits 0 at an input line "bye". `marker` is a number text such as "99999.123".
  std::string escaping_jobs(const std::string& marker, bool stay) const;
  // Prints "shell:{its own pid}" and copies its input to its output.
  std::string print_own_pid() const;
  // Prints its first input line as "first:{line}", then copies the rest of its input.
  std::string echo_first_line() const;
  // Reads the size line, prints "crash\n", and dies of SIGSEGV with a core dump (written into the
  // fixtures' own folder) where the machine dumps cores at all: see cores_are_dumped.
  std::string dumps_core() const;
  bool cores_are_dumped() const;

 private:
  // Writes the executable `name` unless it already holds `text`; its path.
  std::string script(const std::string& name, const std::string& text) const;

  TempDir dir_{"velk-shell-fixtures"};
};

// A shell command line that raises its own core limit and dies of SIGSEGV in `dir`, which receives
// the core when the machine's core pattern is a plain file name.
std::string core_dump_command(const std::filesystem::path& dir);
// Whether a process killed that way in `dir` is reported with its core dumped: false where the
// core pattern hands cores to a helper that refuses them, or the hard core limit is 0.
bool cores_are_dumped(const std::filesystem::path& dir);

// Hands out one shell command at a time on the fake cloud's claim route, and tells how long it
// waited there to be claimed. Other claims fall through to the route's scripts and default.
class ShellCommandDesk {
 public:
  explicit ShellCommandDesk(FakeCloud& cloud);
  // Offers the command (JSON text) to the next claim; the seconds until it was claimed, or none
  // when it was not within `limit` (it is then withdrawn).
  std::optional<double> claim_time(std::string command, std::chrono::seconds limit = std::chrono::seconds(60));
  // When the last command was claimed.
  std::optional<std::chrono::steady_clock::time_point> claimed_at();

 private:
  struct State {
    std::mutex mutex;
    std::optional<std::string> pending;
    std::optional<std::chrono::steady_clock::time_point> claimed_at;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Watches the shell output chunks that reach the fake cloud (its one request observer) for a text,
// such as the line a flooding `yes` repeats.
class ShellOutputWatch {
 public:
  ShellOutputWatch(FakeCloud& cloud, std::string text);
  // When the last chunk carrying the text arrived, once none has for `quiet` (waiting up to
  // `limit`); none when no chunk carried it or it never went quiet.
  std::optional<std::chrono::steady_clock::time_point> last_once_quiet(std::chrono::milliseconds quiet,
                                                                       std::chrono::seconds limit);

 private:
  struct State {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Counts the shell output chunks of the device "device-1" that reach the fake cloud, per session
// (its one request observer).
class ShellChunkCount {
 public:
  explicit ShellChunkCount(FakeCloud& cloud);
  std::size_t of(const std::string& session) const;

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::size_t> by_path;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Shells that flood their terminals beside a quiet one, on a daemon in loop mode against `cloud`
// that finds the real `script`: what a user with a dozen terminals running a build sees.
class FloodedShells {
 public:
  // `marker` is a number text such as "99996.123": `sleep` takes the quiet shell's mark for a time.
  FloodedShells(FakeCloud& cloud, std::string marker);
  // Starts "quiet", running `sleep {marker}0` in the foreground, and the sessions "flood-01" to
  // "flood-{count}", whose shells are `/usr/bin/yes {marker}5NN`; then waits until every flood
  // has posted 50 chunks more. Each command waits up to `claim_limit` to be claimed. What went
  // wrong, or an empty text.
  std::string start(int count, std::chrono::seconds claim_limit);
  // The seconds until a "start" of the new session "new" is claimed, and until a Ctrl-C to
  // "quiet" is; none when not within `limit`.
  std::optional<double> start_new_shell(std::chrono::seconds limit);
  std::optional<double> interrupt_quiet_shell(std::chrono::seconds limit);
  // Whether the quiet shell's `sleep` has ended, waiting up to `limit`.
  bool quiet_job_gone(std::chrono::seconds limit) const;
  std::size_t floods_running() const;

 private:
  ShellCommandDesk desk_;
  ShellChunkCount chunks_;
  std::string marker_;
};

// The pid of "{label}:{pid}" in `text`, or -1.
pid_t pid_after(const std::string& text, const std::string& label);
// The running (not zombie) processes whose first argument starts with `marker`.
std::vector<pid_t> processes_with_argument(const std::string& marker);
// Kills, when it goes out of scope, every process processes_with_argument(marker) finds, so a
// test that fails leaves nothing running.
class KillLeftBehind {
 public:
  explicit KillLeftBehind(std::string marker) : marker_(std::move(marker)) {}
  ~KillLeftBehind();
  KillLeftBehind(const KillLeftBehind&) = delete;
  KillLeftBehind& operator=(const KillLeftBehind&) = delete;

 private:
  std::string marker_;
};
// Waits (up to `limit`) until the process no longer runs: it does not exist or is a zombie that
// its new parent has yet to reap.
bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velk::testing
