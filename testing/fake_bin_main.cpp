// fake-bin --fake-dir DIR --name NAME [ARG...]
// One program behind every fake in a FakeBin folder: records the call, then answers from the
// newest matching rule in control/NAME.json, or from the program's built-in behaviour.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_bin/personalities.h"
#include "testing/fake_bin/protocol.h"

extern char** environ;

namespace fb = velk::testing::fake_bin;
using nlohmann::json;

namespace {

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// How long ago the caller started this process: the boot time now less the start the kernel keeps
// (in clock ticks since boot, the 22nd field of /proc/self/stat); -1 when it cannot be told.
long long ms_since_start() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (!fields || ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
  const long long started_ms = std::stoll(field) * 1000 / ticks_per_second;
  return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000 - started_ms;
}

json call_record(const std::string& name, const std::vector<std::string>& args, const std::optional<std::string>& input) {
  json j = {{"program", name}, {"args", json::array()}, {"pid", ::getpid()}, {"recorded_after_ms", ms_since_start()}};
  for (const auto& a : args) j["args"].push_back(fb::bytes_to_json(a));
  std::error_code ec;
  j["cwd"] = fb::fs::current_path(ec).string();
  json env = json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  j["env"] = env;
  if (input) j["stdin"] = fb::bytes_to_json(*input);
  return j;
}

int run_shell(const std::string& script, const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"/bin/sh", "-c", script, name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

[[noreturn]] void die_by_signal(int sig) {
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

int answer_with_rule(const fb::Layout& layout, const fb::Rule& rule, const std::string& name,
                     const std::vector<std::string>& args) {
  if (rule.wait_file) {
    while (!fb::fs::exists(*rule.wait_file)) {
      if (!fb::fs::exists(layout.root)) return 125;  // the test is over; nobody will release it
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (rule.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
  if (rule.out) write_all(1, *rule.out);
  if (rule.close_stdout) ::close(1);
  if (rule.err) write_all(2, *rule.err);
  int code = 0;
  if (rule.shell) code = run_shell(*rule.shell, name, args);
  if (rule.kill_signal) die_by_signal(rule.kill_signal);
  return rule.exit_code.value_or(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[1]) != "--fake-dir" || std::string(argv[3]) != "--name") {
    std::fprintf(stderr, "usage: fake-bin --fake-dir DIR --name NAME [ARG...]\n");
    return 125;
  }
  std::string name = argv[4];
  fb::Layout layout{argv[2]};
  std::vector<std::string> args(argv + 5, argv + argc);

  try {
    std::optional<std::string> input;
    if (fb::read_control(layout, name).record_stdin) input = read_all_stdin();

    std::optional<fb::Rule> rule;
    fb::Control control;
    std::optional<fb::Answer> answer;
    {
      fb::FolderLock lock(layout);
      control = fb::read_control(layout, name);
      if (auto index = fb::find_rule(control, args)) {
        fb::Rule& r = control.rules[*index];
        if (r.remaining > 0) {
          --r.remaining;
          fb::write_control(layout, name, control);
        }
        rule = r;
      }
      std::string line = fb::dump_line(call_record(name, args, input));
      fb::append_line(layout.calls(name), line);
      fb::append_line(layout.all_calls(), line);
      if (!rule && control.kind == fb::Kind::Systemctl) answer = fb::systemctl_answer(layout, args);
      if (!rule && control.kind == fb::Kind::Ondrel) answer = fb::ondrel_answer(layout, args);
    }
    // Rest after the lock is released: a slow or blocked answer must not hold up other fakes.
    std::fflush(nullptr);
    if (rule) return answer_with_rule(layout, *rule, name, args);
    if (!answer && control.kind == fb::Kind::Sudo) answer = fb::sudo_run(control, args);
    if (!answer) return 0;
    write_all(1, answer->out);
    write_all(2, answer->err);
    return answer->exit_code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-bin %s: %s\n", name.c_str(), e.what());
    return 125;
  }
}
