#include "daemon/foundation/starting_limits.h"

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

// A one-shot child.
std::string limits_of_run_child() {
  auto output = run_child({.program = "sh", .args = {"-c", kPrintLimits}});
  if (!output) return "not started: " + output.error().message();
  return output->stdout_bytes;
}

// A browser shell's program, below its keeper.
std::string limits_of_session_child() {
  auto child = spawn_session_child({.program = "sh", .args = {"-c", kPrintLimits}, .stderr_pipe = false});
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
  const struct {
    const char* kind;
    std::function<std::string()> limits;
  } children[] = {{"one-shot child", limits_of_run_child}, {"session child", limits_of_session_child}};
  for (const auto& child : children) EXPECT_EQ(child.limits(), expected) << child.kind;
}

}  // namespace
}  // namespace velk::daemon::foundation
