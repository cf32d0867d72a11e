#include "daemon/foundation/session_keeper.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/refused_openat2.h"
#include "testing/shell_fixtures.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

// The program's own ending comes back through the keeper, a core dump included, though the keeper
// itself never dumps one.
TEST(SessionChild, LeadsItsOwnSessionAndEndsAsItsProgramDid) {
  const velk::testing::TempDir cores("velk-keeper-cores");
  struct Case {
    std::string body;
    std::string status;
  };
  std::vector<Case> cases = {{"exit 3", "exit status: 3"},
                             {"exit 0", "exit status: 0"},
                             {"kill -9 $$", "signal: 9 (SIGKILL)"},
                             {"kill -PIPE $$", "signal: 13 (SIGPIPE)"}};
  const bool cores_dumped = velk::testing::cores_are_dumped(cores.path());
  if (cores_dumped) cases.push_back({velk::testing::core_dump_command(cores.path()), "signal: 11 (SIGSEGV) (core dumped)"});
  for (const auto& c : cases) {
    auto child = spawn_session_child({.program = "sh", .args = {"-c", "read line; " + c.body}, .stderr_pipe = false});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(::getsid(child->pid), child->pid) << c.body;
    EXPECT_EQ(::getpgid(child->pid), child->pid) << c.body;
    EXPECT_FALSE(child->stderr_fd);
    ASSERT_EQ(write_without_sigpipe(child->stdin_fd.get(), "go\n", 3), 3);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT), 0);
    const ExitStatus status = session_program_status(child->exit_status, info);
    EXPECT_EQ(status.to_string(), c.status);
    EXPECT_EQ(status.success(), c.status == "exit status: 0");
    ASSERT_EQ(::waitpid(child->pid, nullptr, 0), child->pid);  // still there to reap after WNOWAIT
    // The reader has gone: the write fails instead of raising SIGPIPE in this process.
    EXPECT_EQ(write_without_sigpipe(child->stdin_fd.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  siginfo_t running{};
  EXPECT_FALSE(ExitStatus::from_siginfo(running).code);  // WNOHANG with nothing ended
  if (!cores_dumped) GTEST_SKIP() << "this machine dumps no cores (core pattern or hard core limit): core case not run";
}

// A keeper killed before it could pass the status on is reported as it ended itself.
TEST(SessionChild, AKeeperKilledOutrightGivesItsOwnEnding) {
  const std::string marker = "99996." + std::to_string(::getpid() % 100000);
  const velk::testing::KillLeftBehind cleanup(marker);  // the keeper's program, left without it
  auto child = spawn_session_child({.program = "sleep", .args = {marker}, .stderr_pipe = false});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_EQ(::kill(child->pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(session_program_status(child->exit_status, info).to_string(), "signal: 9 (SIGKILL)");
  end_session_child(child->pid, child->lifeline);
  ASSERT_EQ(::waitpid(child->pid, nullptr, 0), child->pid);
}

// Where pidfds are refused (pidfd_open or pidfd_send_signal, with EPERM or ENOSYS), ending a
// session still ends everything below its keeper, a job in a session of its own too: the keeper
// signals its own children by pid and then what they leave to it.
TEST(SessionChild, EverythingBelowEndsWherePidfdsAreRefused) {
  for (const long call : {long{SYS_pidfd_open}, long{SYS_pidfd_send_signal}}) {
    for (const int error : {EPERM, ENOSYS}) {
      SCOPED_TRACE("call " + std::to_string(call) + " errno " + std::to_string(error));
      const std::string marker = "99997." + std::to_string(::getpid() % 100000);
      const velk::testing::KillLeftBehind cleanup(marker);
      const int code = velk::testing::run_with_syscall_refused(call, error, [&] {
        ::alarm(120);  // a keeper that never ends fails the case rather than the run
        auto child = spawn_session_child(
            {.program = "sh", .args = {"-c", "setsid sleep " + marker + " & sleep " + marker + " & echo up; wait"},
             .stderr_pipe = false});
        if (!child) return 1;
        char byte = 0;
        if (::read(child->stdout_fd.get(), &byte, 1) != 1) return 2;
        // Both jobs started: the echo comes after the forks, their execs may still be on the way.
        while (velk::testing::processes_with_argument(marker).size() < 2) ::usleep(10'000);
        end_session_child(child->pid, child->lifeline);
        if (::waitpid(child->pid, nullptr, 0) != child->pid) return 3;
        return velk::testing::processes_with_argument(marker).empty() ? 0 : 4;
      });
      EXPECT_EQ(code, 0);
    }
  }
}

}  // namespace
}  // namespace velk::daemon::foundation
