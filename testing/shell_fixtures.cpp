#include "testing/shell_fixtures.h"

#include <signal.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/foundation/child_process.h"

namespace velk::testing {

void install_fake_script(FakeBin& bin) {
  bin.program("script").on_prefix({"-q", "-f", "-c"}).shell("exec /bin/sh -c \"$4\" 2>&1");
}

std::string ShellFixtures::script(const std::string& name, const std::string& text) const {
  // A test asks for the same fixture again while a shell runs it: rewriting it then would race that
  // shell's exec (ETXTBSY on either side).
  if (!dir_.exists(name) || dir_.read(name) != text) dir_.write(name, text, std::filesystem::perms(0755));
  return (dir_ / name).string();
}

std::string ShellFixtures::shell(const std::string& name, const std::string& body) const {
  return script(name, "#!/bin/sh\n" + body + "\n");
}

std::string ShellFixtures::print_then_exit(const std::string& text, int code) const {
  return shell("print-" + std::to_string(code), "read -r _\nprintf '" + text + "'\nexit " + std::to_string(code));
}

std::string ShellFixtures::split_utf8() const {
  return shell("split-utf8", "printf '\\342\\202'\n/bin/sleep 0.5\nprintf '\\254\\n'\n/bin/sleep 0.5");
}

std::string ShellFixtures::background_sleep(bool stay) const {
  return shell(stay ? "background-stay" : "background-exit",
               std::string("/bin/sleep 1000 &\necho \"pid:$!\"\n") + (stay ? "exec /bin/cat" : "read -r _\nexit 0"));
}

std::string ShellFixtures::escaping_jobs(const std::string& marker, bool stay) const {
  const std::string sleep = "/bin/sleep " + marker;
  std::string body = "#!/bin/bash\n" + sleep + "1 &\n" + sleep + "2 & disown\n/usr/bin/nohup " + sleep +
                     "3 >/dev/null 2>&1 &\n( trap '' HUP; " + sleep + "4 ) &\n/usr/bin/setsid " + sleep +
                     "5 &\n/usr/bin/setsid -f " + sleep + "6\necho started\n" + (stay ? "exec /bin/cat\n" : "while read -r line; do [ \"$line\" = bye ] && exit 0; done\n");
  return script(stay ? "escaping-stay" : "escaping-exit", body);
}

std::string ShellFixtures::print_own_pid() const { return shell("own-pid", "echo \"shell:$$\"\nexec /bin/cat"); }

std::string ShellFixtures::echo_first_line() const {
  return shell("first-line", "IFS= read -r line\necho \"first:$line\"\nexec /bin/cat");
}

std::string ShellFixtures::dumps_core() const {
  return shell("dumps-core", "read -r _\nprintf 'crash\\n'\n" + core_dump_command(dir_.path()));
}

bool ShellFixtures::cores_are_dumped() const { return velk::testing::cores_are_dumped(dir_.path()); }

std::string core_dump_command(const std::filesystem::path& dir) {
  return "cd '" + dir.string() + "' && ulimit -c unlimited && kill -SEGV $$";
}

bool cores_are_dumped(const std::filesystem::path& dir) {
  daemon::foundation::ChildRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", core_dump_command(dir)};
  const auto run = daemon::foundation::run_child(request);
  return run && run->status.core_dumped;
}

ShellCommandDesk::ShellCommandDesk(FakeCloud& cloud) {
  cloud.answer_when("POST /api/v1/devices/{}/shell-sessions/claim-next",
                    [state = state_](const FakeCloudRequest&) -> std::optional<FakeCloudResponse> {
                      std::lock_guard lock(state->mutex);
                      if (!state->pending) return std::nullopt;
                      auto answer = FakeCloudResponse::json(200, std::move(*state->pending));
                      state->pending.reset();
                      state->claimed_at = std::chrono::steady_clock::now();
                      return answer;
                    });
}

std::optional<double> ShellCommandDesk::claim_time(std::string command, std::chrono::seconds limit) {
  const auto offered = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = std::move(command);
    state_->claimed_at.reset();
  }
  while (true) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->claimed_at) return std::chrono::duration<double>(*state_->claimed_at - offered).count();
      if (std::chrono::steady_clock::now() >= offered + limit) {
        state_->pending.reset();
        return std::nullopt;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::chrono::steady_clock::time_point> ShellCommandDesk::claimed_at() {
  std::lock_guard lock(state_->mutex);
  return state_->claimed_at;
}

ShellOutputWatch::ShellOutputWatch(FakeCloud& cloud, std::string text) {
  cloud.on_request([state = state_, text = std::move(text)](const FakeCloudRequest& request) {
    if (request.route != "POST /api/v1/devices/{}/shell-sessions/{}/chunks") return;
    if (request.body.find(text) == std::string::npos) return;
    std::lock_guard lock(state->mutex);
    state->last = std::chrono::steady_clock::now();
  });
}

std::optional<std::chrono::steady_clock::time_point> ShellOutputWatch::last_once_quiet(std::chrono::milliseconds quiet,
                                                                                       std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->last && std::chrono::steady_clock::now() - *state_->last >= quiet) return state_->last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

ShellChunkCount::ShellChunkCount(FakeCloud& cloud) {
  cloud.on_request([state = state_](const FakeCloudRequest& request) {
    if (request.route != "POST /api/v1/devices/{}/shell-sessions/{}/chunks") return;
    std::lock_guard lock(state->mutex);
    ++state->by_path[request.path];
  });
}

std::size_t ShellChunkCount::of(const std::string& session) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->by_path.find("/api/v1/devices/device-1/shell-sessions/" + session + "/chunks");
  return found == state_->by_path.end() ? 0 : found->second;
}

namespace {

std::string shell_command(const std::string& session, const std::string& kind, const std::string& field = "",
                          const std::string& value = "") {
  nlohmann::json command = {{"sessionId", session}, {"commandId", "c-" + kind}, {"kind", kind}, {"shell", "/bin/sh"}};
  if (!field.empty()) command[field] = value;
  return command.dump();
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace

FloodedShells::FloodedShells(FakeCloud& cloud, std::string marker)
    : desk_(cloud), chunks_(cloud), marker_(std::move(marker)) {}

std::string FloodedShells::start(int count, std::chrono::seconds claim_limit) {
  if (!desk_.claim_time(shell_command("quiet", "start"), claim_limit) ||
      !desk_.claim_time(shell_command("quiet", "input", "data", "/bin/sleep " + marker_ + "0\n"), claim_limit)) {
    return "the quiet shell's commands were not claimed";
  }
  if (!wait_until([&] { return processes_with_argument(marker_ + "0").size() == 1; }, std::chrono::seconds(30))) {
    return "the quiet shell's sleep did not start";
  }
  std::vector<std::string> floods;
  for (int i = 1; i <= count; ++i) {
    floods.push_back(fmt::format("flood-{:02}", i));
    const std::string yes = fmt::format("/usr/bin/yes {}5{:02}", marker_, i);
    if (!desk_.claim_time(shell_command(floods.back(), "start", "shell", yes), claim_limit)) {
      return "the start of " + floods.back() + " was not claimed";
    }
  }
  std::map<std::string, std::size_t> before;
  for (const auto& id : floods) before[id] = chunks_.of(id);
  const bool flowing = wait_until(
      [&] {
        return floods_running() == static_cast<std::size_t>(count) &&
               std::ranges::all_of(floods, [&](const auto& id) { return chunks_.of(id) > before[id] + 50; });
      },
      claim_limit + std::chrono::seconds(60));
  return flowing ? "" : "the floods did not all post their output";
}

std::optional<double> FloodedShells::start_new_shell(std::chrono::seconds limit) {
  return desk_.claim_time(shell_command("new", "start"), limit);
}

std::optional<double> FloodedShells::interrupt_quiet_shell(std::chrono::seconds limit) {
  return desk_.claim_time(shell_command("quiet", "input", "data", "\x03"), limit);
}

bool FloodedShells::quiet_job_gone(std::chrono::seconds limit) const {
  return wait_until([&] { return processes_with_argument(marker_ + "0").empty(); }, limit);
}

std::size_t FloodedShells::floods_running() const { return processes_with_argument(marker_ + "5").size(); }

pid_t pid_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label + ":");
  if (at == std::string::npos) return -1;
  try {
    return static_cast<pid_t>(std::stol(text.substr(at + label.size() + 1)));
  } catch (...) {
    return -1;
  }
}

namespace {

// A /proc file of a process that may vanish while it is read (reads then fail with ESRCH): what was
// read, or nothing.
std::string proc_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

std::vector<pid_t> processes_with_argument(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = proc_text(entry.path() / "cmdline");
    const auto first_end = text.find('\0');
    if (first_end == std::string::npos || text.compare(first_end + 1, marker.size(), marker) != 0) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!process_gone(pid, std::chrono::milliseconds(0))) found.push_back(pid);
  }
  return found;
}

KillLeftBehind::~KillLeftBehind() {
  for (const pid_t pid : processes_with_argument(marker_)) ::kill(pid, SIGKILL);
}

bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velk::testing
