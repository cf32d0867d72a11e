#include "testing/shell_fixtures.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace velk::testing {

void install_fake_script(FakeBin& bin) {
  bin.program("script").on_prefix({"-q", "-f", "-c"}).shell("exec /bin/sh -c \"$4\" 2>&1");
}

std::string ShellFixtures::shell(const std::string& name, const std::string& body) const {
  return dir_.write(name, "#!/bin/sh\n" + body + "\n", std::filesystem::perms(0755)).string();
}

std::string ShellFixtures::print_then_exit(const std::string& text, int code) const {
  return shell("print-" + std::to_string(code), "printf '" + text + "'\nexit " + std::to_string(code));
}

std::string ShellFixtures::split_utf8() const {
  return shell("split-utf8", "printf '\\342\\202'\n/bin/sleep 0.5\nprintf '\\254\\n'\n/bin/sleep 0.5");
}

std::string ShellFixtures::background_sleep(bool stay) const {
  return shell(stay ? "background-stay" : "background-exit",
               std::string("/bin/sleep 1000 &\necho \"pid:$!\"\n") + (stay ? "exec /bin/cat" : "exit 0"));
}

std::string ShellFixtures::print_own_pid() const { return shell("own-pid", "echo \"shell:$$\"\nexec /bin/cat"); }

std::string ShellFixtures::echo_first_line() const {
  return shell("first-line", "IFS= read -r line\necho \"first:$line\"\nexec /bin/cat");
}

pid_t pid_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label + ":");
  if (at == std::string::npos) return -1;
  try {
    return static_cast<pid_t>(std::stol(text.substr(at + label.size() + 1)));
  } catch (...) {
    return -1;
  }
}

bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velk::testing
