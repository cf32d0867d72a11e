#pragma once
// Runs a built program (by default velk-daemon) as a child process with a clean environment:
// only the variables the test gives, plus PATH and the sanitizers' settings (ASAN_OPTIONS and the
// like). Both output streams are read while it runs.
//
//   auto r = DaemonProcess().args({"--once"}).env("VELK_STATE_DIR", dir).run(30s);
//   EXPECT_EQ(r.exit_code, 0) << r.err;
//
//   DaemonProcess d;  d.args({...}).start();
//   ASSERT_TRUE(d.wait_for_output("recorded one runtime health snapshot", 30s));
//   auto r = d.stop();
//
// The child leads its own process group. When it ends, or is stopped or timed out, whatever is
// left in that group is killed, so programs it started do not outlive the test.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velk::testing {

struct ProcessResult {
  std::optional<int> exit_code;  // when it exited by itself
  int signal = 0;                // when a signal ended it
  bool timed_out = false;        // the time limit ran out and it was killed
  std::string out;
  std::string err;

  // "exit code 1", "signal 9", "signal 9 (timed out)": for failure messages.
  std::string describe() const;
};

// A "Key:   123 kB" line of /proc/<pid>/status ("VmHWM", "RssAnon"), in KiB; 0 when absent.
double process_status_kib(pid_t pid, std::string_view key);
// What a process has spent so far (/proc/<pid>/stat): its own CPU time, that of the children it
// waited for, and its minor page faults; zeros when it is gone.
struct ProcessSpent {
  double cpu_ms = 0;
  double children_cpu_ms = 0;
  double minor_faults = 0;
};
ProcessSpent process_spent(pid_t pid);

// Threads of this process whose kernel name is `name`, read from /proc.
std::size_t threads_named(std::string_view name);

class DaemonProcess {
 public:
  DaemonProcess();  // the velk-daemon binary of this build
  explicit DaemonProcess(std::filesystem::path program);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  DaemonProcess& args(std::vector<std::string> args);
  DaemonProcess& arg(std::string arg);
  DaemonProcess& env(const std::string& name, std::string value);
  // Every state file of velk-daemon below `dir` ("runtime/…", "setup"), systemctl and systemd-run
  // as /bin/false.
  DaemonProcess& state_in(const std::filesystem::path& dir);
  // PATH of the child; without it the test process's PATH.
  DaemonProcess& path(std::string value);
  DaemonProcess& cwd(std::filesystem::path dir);
  // Standard input; without it /dev/null.
  DaemonProcess& stdin_text(std::string text);
  // Standard output goes to a pipe whose reader is gone, as under `| head -1` once head has
  // ended: every write meets a broken pipe.
  DaemonProcess& stdout_unread();
  // The child's open-file limit (soft and hard), set as soon as it is spawned.
  DaemonProcess& open_file_limit(unsigned long limit);
  // Started through another program: `launcher` (its path, then its arguments) is run with the
  // program's path and arguments after its own, as `env` or `without-openat2` take them.
  DaemonProcess& launched_through(std::vector<std::string> launcher);

  // start() + wait(timeout).
  ProcessResult run(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Throws std::runtime_error when the program cannot be started.
  void start();
  bool running() const;
  pid_t pid() const { return pid_; }
  std::string stdout_so_far() const;
  std::string stderr_so_far() const;
  // True once `text` appears on standard output or standard error; false when the time runs
  // out or the process ends without it.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
  bool wait_until(const std::function<bool(const std::string& out, const std::string& err)>& ready,
                  std::chrono::milliseconds timeout);
  // Waits for the process to end by itself; at the time limit kills it (timed_out).
  ProcessResult wait(std::chrono::milliseconds timeout);
  // Sends `signal`; after `grace` kills the group.
  ProcessResult stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5));

  static std::filesystem::path daemon_binary();

 private:
  void pump();
  ProcessResult finish();

  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::optional<std::filesystem::path> cwd_;
  std::optional<std::string> stdin_;
  bool stdout_unread_ = false;
  std::optional<unsigned long> open_file_limit_;
  std::vector<std::string> launcher_;

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1, pid_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool done_ = false;
  int wait_status_ = 0;
  bool timed_out_ = false;
};

// How often `needle` stands in a program's output, the places not overlapping.
std::size_t occurrences(std::string_view text, std::string_view needle);

}  // namespace velk::testing
