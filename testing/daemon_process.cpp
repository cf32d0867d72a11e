#include "testing/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace velk::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Output that grandchildren keep writing after the child has gone is not waited for longer.
constexpr auto kDrainAfterExit = 2s;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

}  // namespace

double process_status_kib(pid_t pid, std::string_view key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1));
    }
  }
  return 0;
}

ProcessSpent process_spent(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto command_end = text.rfind(')');
  if (command_end == std::string::npos) return {};
  // After the command, from the state (field 3) on.
  std::istringstream in(text.substr(command_end + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(in), {}};
  if (fields.size() < 15) return {};
  const auto at = [&](std::size_t field) { return std::stod(fields[field - 3]); };
  const double ms_per_tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(at(14) + at(15)) * ms_per_tick, (at(16) + at(17)) * ms_per_tick, at(10)};
}

std::size_t threads_named(std::string_view name) {
  std::vector<long> tids;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    tids.push_back(std::strtol(task.path().filename().c_str(), nullptr, 10));
  }
  // The newest first: a thread that names itself late is read before it has had the longest time.
  std::ranges::sort(tids, std::greater<>());
  std::size_t count = 0;
  for (const long tid : tids) {
    // A thread that ended meanwhile has no name to read.
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

std::string ProcessResult::describe() const {
  std::string s = exit_code ? "exit code " + std::to_string(*exit_code) : "signal " + std::to_string(signal);
  return timed_out ? s + " (timed out)" : s;
}

DaemonProcess::DaemonProcess() : DaemonProcess(daemon_binary()) {}

DaemonProcess::DaemonProcess(fs::path program) : program_(std::move(program)) {}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && reader_.joinable()) {
    ::kill(-pid_, SIGKILL);
    reader_.join();
  }
  close_fd(pid_fd_);
}

fs::path DaemonProcess::daemon_binary() {
#ifdef VELK_TESTING_DAEMON_BINARY
  if (fs::exists(VELK_TESTING_DAEMON_BINARY)) return VELK_TESTING_DAEMON_BINARY;
#endif
  if (const char* dir = std::getenv("VELK_TEST_BINARY_DIR"); dir && *dir) return fs::path(dir) / "src/daemon/velk-daemon";
#ifdef VELK_TESTING_DAEMON_BINARY
  return VELK_TESTING_DAEMON_BINARY;
#else
  throw std::runtime_error("velk-daemon binary unknown: set VELK_TEST_BINARY_DIR");
#endif
}

DaemonProcess& DaemonProcess::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}
DaemonProcess& DaemonProcess::arg(std::string arg) {
  args_.push_back(std::move(arg));
  return *this;
}
DaemonProcess& DaemonProcess::env(const std::string& name, std::string value) {
  env_[name] = std::move(value);
  return *this;
}
DaemonProcess& DaemonProcess::state_in(const fs::path& dir) {
  return env("VELK_ONDREL_DATA_ROOT", dir.string())
      .env("VELK_ONDREL_HEALTH_HISTORY_PATH", (dir / "runtime/health-history.json").string())
      .env("VELK_ONDREL_UPDATE_STATUS_PATH", (dir / "runtime/update-status.json").string())
      .env("VELK_ONDREL_SETUP_ROOT", (dir / "setup").string())
      .env("VELK_ONDREL_CLOUD_STATE_PATH", (dir / "runtime/cloud-bridge-state.json").string())
      .env("VELK_ONDREL_CLOUD_OUTBOX_PATH", (dir / "runtime/cloud-outbox.json").string())
      .env("VELK_ONDREL_SYSTEMCTL_BIN", "/bin/false")
      .env("VELK_ONDREL_SYSTEMD_RUN_BIN", "/bin/false");
}
DaemonProcess& DaemonProcess::path(std::string value) { return env("PATH", std::move(value)); }
DaemonProcess& DaemonProcess::cwd(fs::path dir) {
  cwd_ = std::move(dir);
  return *this;
}
DaemonProcess& DaemonProcess::stdin_text(std::string text) {
  stdin_ = std::move(text);
  return *this;
}
DaemonProcess& DaemonProcess::stdout_unread() {
  stdout_unread_ = true;
  return *this;
}
DaemonProcess& DaemonProcess::open_file_limit(unsigned long limit) {
  open_file_limit_ = limit;
  return *this;
}

DaemonProcess& DaemonProcess::launched_through(std::vector<std::string> launcher) {
  launcher_ = std::move(launcher);
  return *this;
}

void DaemonProcess::start() {
  if (pid_ > 0) throw std::logic_error("DaemonProcess started twice");
  int out[2], err[2], in[2] = {-1, -1};
  make_pipe(out);
  make_pipe(err);
  if (stdin_) make_pipe(in);

  std::map<std::string, std::string> env = env_;
  if (!env.count("PATH")) {
    const char* p = std::getenv("PATH");
    env["PATH"] = (p && *p) ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  // A sanitizer run's settings reach the programs it starts, which are built the same way.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value && !env.count(name)) env[name] = value;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> command = launcher_;
  command.push_back(program_.string());
  command.insert(command.end(), args_.begin(), args_.end());
  std::string program = command.front();
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (cwd_) posix_spawn_file_actions_addchdir_np(&actions, cwd_->c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (in[0] >= 0) ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    if (in[1] >= 0) ::close(in[1]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  pid_ = pid;
  if (open_file_limit_) {
    // The child has just been spawned and holds a handful of descriptors, so the limit binds
    // everything it opens from here on.
    const rlimit limit{*open_file_limit_, *open_file_limit_};
    if (::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) != 0) {
      const int error = errno;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      ::close(out[0]);
      ::close(err[0]);
      if (in[1] >= 0) ::close(in[1]);
      throw std::runtime_error("cannot limit the open files of " + program + ": " + std::strerror(error));
    }
  }
  if (stdout_unread_) close_fd(out[0]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  in_fd_ = in[1];
  if (in_fd_ >= 0) ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
  pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // glibc 2.36 declares pidfd_open without C linkage
  reader_ = std::thread([this] { pump(); });
}

// Reads both pipes and feeds standard input until the child has ended and the pipes are closed.
void DaemonProcess::pump() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // a child that stops reading gives EPIPE instead

  std::size_t in_done = 0;
  bool exited = false;
  std::chrono::steady_clock::time_point exited_at;
  char buf[65536];
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[4];
    int n = 0, out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out_fd_ >= 0) out_i = n, fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) err_i = n, fds[n++] = {err_fd_, POLLIN, 0};
    if (in_fd_ >= 0) in_i = n, fds[n++] = {in_fd_, POLLOUT, 0};
    if (!exited && pid_fd_ >= 0) pid_i = n, fds[n++] = {pid_fd_, POLLIN, 0};
    int timeout_ms = (exited || pid_fd_ < 0) ? 20 : -1;
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0 && errno != EINTR) break;

    auto drain = [&](int index, int& fd, std::string& into) {
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (got <= 0) {
        close_fd(fd);
        return;
      }
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(got));
      changed_.notify_all();
    };
    if (ready > 0) {
      drain(out_i, out_fd_, out_);
      drain(err_i, err_fd_, err_);
      if (in_i >= 0 && fds[in_i].revents) {
        ssize_t put = ::write(in_fd_, stdin_->data() + in_done, stdin_->size() - in_done);
        if (put > 0) in_done += static_cast<std::size_t>(put);
        if ((put < 0 && errno != EAGAIN && errno != EINTR) || in_done == stdin_->size()) close_fd(in_fd_);
      }
    }
    if (!exited && (pid_fd_ < 0 || (pid_i >= 0 && fds[pid_i].revents))) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        exited_at = std::chrono::steady_clock::now();
        ::kill(-pid_, SIGKILL);  // leftovers in its group
        std::lock_guard lock(mu_);
        wait_status_ = status;
      }
    }
    if (exited && std::chrono::steady_clock::now() - exited_at > kDrainAfterExit) break;
  }
  if (!exited) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::kill(-pid_, SIGKILL);
    std::lock_guard lock(mu_);
    wait_status_ = status;
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(in_fd_);
  std::lock_guard lock(mu_);
  done_ = true;
  changed_.notify_all();
}

bool DaemonProcess::running() const {
  std::lock_guard lock(mu_);
  return pid_ > 0 && !done_;
}

std::string DaemonProcess::stdout_so_far() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string DaemonProcess::stderr_so_far() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool DaemonProcess::wait_until(const std::function<bool(const std::string&, const std::string&)>& ready,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return ready(out_, err_) || done_; });
  return ready(out_, err_);
}

bool DaemonProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_until(
      [text](const std::string& out, const std::string& err) {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
      },
      timeout);
}

ProcessResult DaemonProcess::finish() {
  if (reader_.joinable()) reader_.join();
  close_fd(pid_fd_);
  ProcessResult r;
  std::lock_guard lock(mu_);
  if (WIFEXITED(wait_status_)) r.exit_code = WEXITSTATUS(wait_status_);
  if (WIFSIGNALED(wait_status_)) r.signal = WTERMSIG(wait_status_);
  r.timed_out = timed_out_;
  r.out = out_;
  r.err = err_;
  return r;
}

ProcessResult DaemonProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) throw std::logic_error("DaemonProcess not started");
  {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return done_; })) {
      timed_out_ = true;
      ::kill(-pid_, SIGKILL);
    }
  }
  return finish();
}

ProcessResult DaemonProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (pid_ <= 0) throw std::logic_error("DaemonProcess not started");
  {
    std::unique_lock lock(mu_);
    if (!done_) ::kill(pid_, signal);
    if (!changed_.wait_for(lock, grace, [&] { return done_; })) ::kill(-pid_, SIGKILL);
  }
  return finish();
}

ProcessResult DaemonProcess::run(std::chrono::milliseconds timeout) {
  start();
  return wait(timeout);
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace velk::testing
