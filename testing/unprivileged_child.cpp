#include "testing/unprivileged_child.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace velk::testing {
namespace {

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The child's side: drop, check, report through `fd`, end without running the parent's exit code.
[[noreturn]] void child_side(int fd, const std::function<std::string()>& check) {
  std::string report;
  const unsigned id = kUnprivilegedId;
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)) {
    report = std::string("the child could not drop its rights: ") + std::strerror(errno);
  } else {
    try {
      report = check();
    } catch (const std::exception& error) {
      report = std::string("the check threw: ") + error.what();
    } catch (...) {
      report = "the check threw";
    }
  }
  write_all(fd, report);
  ::_exit(0);
}

}  // namespace

std::string run_unprivileged(const std::filesystem::path& folder, const std::function<std::string()>& check) {
  if (::geteuid() == 0 && ::lchown(folder.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) {
    return std::string("could not hand the folder over: ") + std::strerror(errno);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    child_side(pipe_fds[1], check);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child died before reporting: " + report;
  return report;
}

}  // namespace velk::testing
