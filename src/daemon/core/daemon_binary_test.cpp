// The built velk-daemon, run as a child process against a scratch folder.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/health/health_history.h"
#include "testing/daemon_process.h"
#include "testing/refused_openat2.h"
#include "testing/temp_dir.h"

namespace velk::daemon::core {
namespace {

using testing::DaemonProcess;
using namespace std::chrono_literals;

constexpr const char* kHalfConfigured =
    "Error: velk Cloud daemon sync requires both VELK_CLOUD_API_BASE_URL and VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY\n";

class DaemonBinaryTest : public ::testing::Test {
 protected:
  // A daemon whose every path lies in the scratch folder.
  DaemonProcess& daemon(std::vector<std::string> args) {
    process_.emplace();
    process_->env("VELK_ONDREL_DATA_ROOT", dir_.path().string())
        .env("VELK_ONDREL_HEALTH_HISTORY_PATH", (dir_ / "runtime/health-history.json").string())
        .env("VELK_ONDREL_UPDATE_STATUS_PATH", (dir_ / "runtime/update-status.json").string())
        .env("VELK_ONDREL_SETUP_ROOT", (dir_ / "setup").string())
        .env("VELK_ONDREL_CLOUD_STATE_PATH", (dir_ / "runtime/cloud-bridge-state.json").string())
        .env("VELK_ONDREL_CLOUD_OUTBOX_PATH", (dir_ / "runtime/cloud-outbox.json").string())
        .env("VELK_ONDREL_SYSTEMCTL_BIN", "/bin/false")
        .env("VELK_ONDREL_SYSTEMD_RUN_BIN", "/bin/false")
        // The runtime-cleanup mode removes these two: keep them in the scratch folder.
        .env("VELK_ONDREL_GATEWAY_SERVICE_UNIT_PATH", (dir_ / "velk-ondrel-gateway.service").string())
        .env("VELK_ONDREL_CLI_BIN_PATH", (dir_ / "ondrel").string())
        .args(std::move(args));
    return *process_;
  }

  testing::TempDir dir_{"velk-core-bin"};
  std::optional<DaemonProcess> process_;
};

TEST_F(DaemonBinaryTest, VersionPrintsOneLineAndExitsFirst) {
  // Acted on before the cloud check and before logging.
  auto r = daemon({"--version", "--once"}).env("VELK_CLOUD_API_BASE_URL", "https://c").run(30s);
  EXPECT_EQ(r.exit_code, 0) << r.describe() << r.err;
  // The version that the requests' User-Agent "velk-daemon/0.1.0" and the registration carry.
  EXPECT_EQ(r.out, "velk-daemon 0.1.0\n");
  EXPECT_EQ(r.err, "");
}

// Under a seccomp profile that refuses clone3 with EPERM, glibc cannot start a thread: the daemon
// stops at its start, naming the call, with the status of a runtime that cannot be built.
TEST_F(DaemonBinaryTest, Clone3RefusedStopsTheStartNamingTheCall) {
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const std::string binary = DaemonProcess::daemon_binary().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!testing::refuse_syscall(SYS_clone3, EPERM) || ::dup2(err[1], 2) != 2) ::_exit(120);
    char* const argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("--once"), nullptr};
    char* const envp[] = {nullptr};
    ::execve(binary.c_str(), argv, envp);
    ::_exit(121);
  }
  ASSERT_GT(pid, 0);
  ::close(err[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 101) << text;
  EXPECT_NE(text.find("clone3 is refused: Operation not permitted"), std::string::npos) << text;
}

TEST_F(DaemonBinaryTest, VersionAsAnOptionValueIsNoFlag) {
  auto r = daemon({"--state-path", "--version", "--once"}).run(30s);
  EXPECT_EQ(r.exit_code, 0) << r.describe() << r.err;
  EXPECT_EQ(r.out.find("velk-daemon 0.1.0\n"), std::string::npos);
  EXPECT_NE(r.out.find("recorded one runtime health snapshot"), std::string::npos);
}

TEST_F(DaemonBinaryTest, HalfConfiguredCloudFailsEveryMode) {
  const std::vector<std::vector<std::string>> modes = {
      {"--once"},
      {"--runtime-cleanup-handoff"},
      {"--service-update-handoff", "--service-update-handoff-unit", "velk-daemon.service",
       "--service-update-handoff-target", "/nonexistent/t", "--service-update-handoff-backup", "/nonexistent/b"},
      {"--work-discovery-interval-seconds", "5"}};
  for (const auto& mode : modes) {
    auto r = daemon(mode).env("VELK_CLOUD_API_BASE_URL", "https://cloud.example/").run(30s);
    EXPECT_EQ(r.exit_code, 1) << mode[0] << ": " << r.describe();
    EXPECT_EQ(r.err, kHalfConfigured) << mode[0];
    EXPECT_EQ(r.out, "") << mode[0];
  }
  auto key_only = daemon({"--once", "--cloud-prototype-access-key", "k"}).run(30s);
  EXPECT_EQ(key_only.exit_code, 1) << key_only.describe();
  EXPECT_EQ(key_only.err, kHalfConfigured);
}

TEST_F(DaemonBinaryTest, MissingHandoffValuesFailInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--service-update-handoff"}, "Error: missing --service-update-handoff-unit\n"},
      {{"--service-update-handoff", "--service-update-handoff-unit", "u"},
       "Error: missing --service-update-handoff-target\n"},
      {{"--service-update-handoff", "--service-update-handoff-unit", "u", "--service-update-handoff-target", "/t"},
       "Error: missing --service-update-handoff-backup\n"},
      // A trailing option has no value, so the unit is missing again.
      {{"--service-update-handoff", "--service-update-handoff-target", "/t", "--service-update-handoff-backup", "/b",
        "--service-update-handoff-unit"},
       "Error: missing --service-update-handoff-unit\n"},
  };
  for (const auto& c : cases) {
    auto r = daemon(c.args).run(30s);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(DaemonBinaryTest, ServiceUpdateHandoffTakesPrecedence) {
  auto r = daemon({"--once", "--runtime-cleanup-handoff", "--service-update-handoff"}).run(30s);
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_EQ(r.err, "Error: missing --service-update-handoff-unit\n");
  EXPECT_EQ(r.out.find("recorded one runtime health snapshot"), std::string::npos);
}

TEST_F(DaemonBinaryTest, RuntimeCleanupTakesPrecedenceOverOnce) {
  auto r = daemon({"--once", "--runtime-cleanup-handoff"}).run(30s);
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_TRUE(r.err.starts_with("Error: failed to complete delayed runtime-cleanup handoff\n\nCaused by:\n")) << r.err;
  EXPECT_EQ(r.out.find("recorded one runtime health snapshot"), std::string::npos);
}

TEST_F(DaemonBinaryTest, OnceLogsOneLineAndExitsZero) {
  auto r = daemon({"--once"}).run(30s);
  EXPECT_EQ(r.exit_code, 0) << r.describe() << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velk_daemon: recorded one runtime health snapshot overall=\w+\n)")))
      << r.out;
}

TEST_F(DaemonBinaryTest, MaxHistoryZeroKeepsOnlyTheNewestSnapshot) {
  const auto history_path = dir_ / "runtime/health-history.json";
  const auto recorded = [&](std::vector<std::string> args) {
    std::filesystem::remove(history_path);
    for (int run = 0; run < 3; ++run) {
      auto r = daemon(args).run(30s);
      EXPECT_EQ(r.exit_code, 0) << r.describe() << r.err;
    }
    auto history = health::load_health_history(history_path);
    EXPECT_TRUE(history) << history.error().to_string();
    return history ? history->snapshots.size() : 0u;
  };
  EXPECT_EQ(recorded({"--once"}), 3u);
  EXPECT_EQ(recorded({"--once", "--max-history-entries", "2"}), 2u);
  // The health history counts a cap of 0 as 1: each recording keeps the newest snapshot.
  EXPECT_EQ(recorded({"--once", "--max-history-entries", "0"}), 1u);
}

TEST_F(DaemonBinaryTest, WarnFilterHidesInfoLines) {
  auto quiet = daemon({"--once"}).env("VELK_LOG", "warn").run(30s);
  EXPECT_EQ(quiet.exit_code, 0) << quiet.describe();
  EXPECT_EQ(quiet.out, "");

  auto by_target = daemon({"--once"}).env("VELK_LOG", "velk_daemon=warn").run(30s);
  EXPECT_EQ(by_target.out, "");

  auto unparsable = daemon({"--once"}).env("VELK_LOG", "??").run(30s);
  EXPECT_NE(unparsable.out.find("INFO velk_daemon: recorded one runtime health snapshot"), std::string::npos);
}

TEST_F(DaemonBinaryTest, RustLogSetsTheFilterWhenVelkLogDoesNot) {
  struct Case {
    std::optional<std::string> velk_log, rust_log;
    bool info_shown;
  };
  const Case cases[] = {
      {std::nullopt, "warn", false},
      {std::nullopt, "velk_daemon=warn", false},
      {"info", "warn", true},   // VELK_LOG wins when both are set
      {"warn", "info", false},
      {std::nullopt, "??", true},  // unparsable: the default
  };
  for (const auto& c : cases) {
    auto& d = daemon({"--once"});
    if (c.velk_log) d.env("VELK_LOG", *c.velk_log);
    if (c.rust_log) d.env("RUST_LOG", *c.rust_log);
    auto r = d.run(30s);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out.find("INFO velk_daemon: recorded one runtime health snapshot") != std::string::npos, c.info_shown)
        << c.velk_log.value_or("(unset)") << " / " << c.rust_log.value_or("(unset)") << ": " << r.out;
  }
}

TEST_F(DaemonBinaryTest, AGoneOutputReaderDoesNotEndItAndChildrenStartWithDefaultSignals) {
  // A systemctl that notes the signals it was started with ignored ("SigIgn", a hex mask).
  const auto noted = dir_ / "sigign";
  const auto systemctl = dir_ / "bin/systemctl";
  testing::write_file(systemctl,
                      "#!/bin/sh\ngrep '^SigIgn:' /proc/self/status >> '" + noted.string() + "'\necho active\n");
  std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
  auto r = daemon({"--once"}).env("VELK_ONDREL_SYSTEMCTL_BIN", systemctl.string()).stdout_unread().run(30s);
  EXPECT_EQ(r.exit_code, 0) << r.describe() << r.err;  // not ended by SIGPIPE on its log line

  std::istringstream lines(testing::read_file(noted));
  std::size_t children = 0;
  for (std::string line; std::getline(lines, line); ++children) {
    const auto mask = std::stoull(line.substr(line.find_first_of("0123456789abcdef")), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << line;
  }
  EXPECT_GT(children, 0u);
}

TEST_F(DaemonBinaryTest, WorkLoopStartsAndKeepsRunning) {
  auto& d = daemon({"--work-discovery-interval-seconds", "2", "--health-write-interval-seconds", "30",
                    "--cloud-api-base-url", "http://127.0.0.1:9", "--cloud-prototype-access-key", "k"});
  d.start();
  ASSERT_TRUE(d.wait_for_output("daemon auto-recovery", 30s)) << d.stdout_so_far() << d.stderr_so_far();
  EXPECT_TRUE(d.running());
  auto r = d.stop();
  const std::string history = (dir_ / "runtime/health-history.json").string();
  EXPECT_NE(r.out.find("INFO velk_daemon: velk-daemon runtime health loop started (fast work-discovery mode) "
                       "tick_interval_seconds=5 health_write_cadence_seconds=30 "
                       "health_history_write_every_n_ticks=6 history_path=" +
                       history + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace velk::daemon::core
