#include "daemon/foundation/starting_limits.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/foundation/child_process.h"
#include "daemon/foundation/session_keeper.h"

namespace velk::daemon::foundation {
namespace {

// What a child prints of its own open-file limits.
constexpr const char* kPrintLimits = "printf 'soft:%s hard:%s\\n' \"$(ulimit -Sn)\" \"$(ulimit -Hn)\"";

// What a one-shot child running `script` writes to its standard output.
std::string output_of_run_child(const std::string& script) {
  auto output = run_child({.program = "sh", .args = {"-c", script}});
  if (!output) return "not started: " + output.error().message();
  return output->stdout_bytes;
}

// The same of a browser shell's program, below its keeper.
std::string output_of_session_child(const std::string& script) {
  auto child = spawn_session_child({.program = "sh", .args = {"-c", script}, .stderr_pipe = false});
  if (!child) return "not started: " + child.error().message();
  std::string out;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(child->stdout_fd.get(), buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
  }
  while (::waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return out;
}

const struct {
  const char* kind;
  std::function<std::string(const std::string& script)> output;
} kChildren[] = {{"one-shot child", output_of_run_child}, {"session child", output_of_session_child}};

// Started with a soft open-file limit below the hard one, the process raises its own to the hard
// limit; each kind of child it starts gets the soft limit it was started with, and the hard one.
TEST(StartingLimits, ChildrenGetTheSoftOpenFileLimitTheProcessWasStartedWith) {
  rlimit usual{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &usual), 0);
  const rlim_t starting = 256;
  if (usual.rlim_max <= starting * 2) GTEST_SKIP() << "the hard open-file limit is " << usual.rlim_max;
  const rlimit lowered{starting, usual.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  struct AtEnd {
    rlimit usual;
    ~AtEnd() {
      ::setrlimit(RLIMIT_NOFILE, &usual);
      raise_open_file_limit();  // notes the usual limit again
    }
  } at_end{usual};

  raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, usual.rlim_max);

  const std::string expected = "soft:" + std::to_string(starting) + " hard:" + std::to_string(usual.rlim_max) + "\n";
  for (const auto& child : kChildren) EXPECT_EQ(child.output(kPrintLimits), expected) << child.kind;
}

// The daemon ignores SIGPIPE, and an ignored signal stays ignored across exec: each kind of child
// must start with it at its default, so that a program writing into a pipe whose reader has gone
// (`yes | head`, a build's log piped to a pager that was quit) ends by it as it expects, rather
// than getting write errors it may not check.
TEST(StartingLimits, ChildrenStartWithSigpipeAtItsDefaultThoughTheProcessIgnoresIt) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction usual {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &usual), 0);
  struct AtEnd {
    struct sigaction usual;
    ~AtEnd() { ::sigaction(SIGPIPE, &usual, nullptr); }
  } at_end{usual};

  // `yes` writes into a pipe whose reader ends at once; its status goes out on the first stream.
  const std::string script = "exec 3>&1; { yes; echo \"yes: $?\" >&3; } 2>/dev/null | true";
  const std::string ended_by_sigpipe = "yes: " + std::to_string(128 + SIGPIPE) + "\n";
  for (const auto& child : kChildren) EXPECT_EQ(child.output(script), ended_by_sigpipe) << child.kind;
}

}  // namespace
}  // namespace velk::daemon::foundation
