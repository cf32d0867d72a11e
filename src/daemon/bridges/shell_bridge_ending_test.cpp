// The shell bridge in process against the fake cloud: how a session ends (its shell's exit, a
// signal, a close, a closed gate or another device id), reported after all its output, with
// nothing the shell started left running.
#include "daemon/bridges/shell_bridge.h"

#include <signal.h>

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/bridges/shell_bridge_test_support.h"
#include "testing/bridge_device.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/shell_fixtures.h"

namespace velk::daemon::bridges {
namespace {

using namespace test_support;

std::string shell_bootstrap_state(bool setup_complete) {
  return testing::bridge_bootstrap_state("velk-shell", setup_complete);
}

TEST_F(ShellBridgeTest, AShellThatEndsIsReportedAfterAllItsOutput) {
  std::string numbers;
  for (int i = 1; i <= 13000; ++i) numbers += std::to_string(i) + "\n";  // 66,894 bytes
  struct Case {
    std::string shell;
    std::string output;
    Json state;
    bool report_refused = false;  // the cloud refuses the final report: a warning, the session still goes
  };
  const std::vector<Case> cases = {
      {.shell = shells_.shell("numbers", "read -r _\n/usr/bin/seq 1 13000\nexit 3"), .output = numbers,
       .state = state("failed", "Browser shell session exited with status exit status: 3.")},
      {.shell = shells_.print_then_exit("bye\\n", 0), .output = "bye\n",
       .state = state("closed", "Browser shell session exited.")},
      {.shell = shells_.shell("gone", "read -r _\nprintf 'gone\\n'\nexit 0"), .output = "gone\n",
       .state = state("closed", "Browser shell session exited."), .report_refused = true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "end-" + std::to_string(i);
    if (cases[i].report_refused) {
      cloud_.answer_when(std::string(kShellStateRoute), [id](const testing::FakeCloudRequest& r) {
        const bool report = r.path.ends_with("/" + id + "/state") && Json::parse(r.body)["state"] == "closed";
        return report ? std::optional(FakeCloudResponse::json(500, "{}")) : std::nullopt;
      });
    }
    run(command(id, "start", {{"shell", cases[i].shell}}));
    ASSERT_TRUE(pass_until([&] { return states_of(id).size() == 2; })) << id;
    EXPECT_EQ(states_of(id).back(), cases[i].state) << id;
    EXPECT_EQ(output_of(id), cases[i].output) << id;
    // Every chunk went out before the report.
    const auto all = cloud_.requests();
    std::size_t last_chunk = 0, report = 0;
    for (std::size_t at = 0; at < all.size(); ++at) {
      if (all[at].path.find("/" + id + "/chunks") != std::string::npos) last_chunk = at;
      if (all[at].path.find("/" + id + "/state") != std::string::npos) report = at;
    }
    EXPECT_LT(last_chunk, report) << id;
    EXPECT_EQ(logs_.contains("WARN velk_daemon: failed to publish terminal browser shell state error="),
              cases[i].report_refused)
        << id;
  }
  EXPECT_TRUE(logs_.contains("HTTP 500: {}\") device_id=device-1 session_id=end-2")) << logs_.text();
  EXPECT_TRUE(table_->sessions.empty());
}

// The shell's own ending, though a keeper stands between it and the daemon: a kill from outside,
// and a crash whose core was dumped.
TEST_F(ShellBridgeTest, AShellKilledBySignalIsReportedWithItsSignal) {
  without_script();
  const pid_t shell = start_and_read_pid("k", shells_.print_own_pid(), "shell");
  ASSERT_GT(shell, 0);
  ASSERT_EQ(::kill(shell, SIGKILL), 0);
  ASSERT_TRUE(pass_until([&] { return states_of("k").size() == 2; }));
  EXPECT_EQ(states_of("k").back(), state("failed", "Browser shell session exited with status signal: 9 (SIGKILL)."));

  if (!shells_.cores_are_dumped()) GTEST_SKIP() << "this machine dumps no cores (core pattern or hard core limit)";
  run(command("core", "start", {{"shell", shells_.dumps_core()}}));
  ASSERT_TRUE(pass_until([&] { return states_of("core").size() == 2; }));
  EXPECT_EQ(states_of("core").back(),
            state("failed", "Browser shell session exited with status signal: 11 (SIGSEGV) (core dumped)."));
  EXPECT_EQ(output_of("core"), "crash\n");
}

TEST_F(ShellBridgeTest, NothingTheShellStartedOutlivesItsSession) {
  for (const bool fake_script : {true, false}) {
    if (!fake_script) without_script();
    const std::string form = fake_script ? "fake script" : "direct";
    // Closed by the cloud.
    const pid_t closed = start_and_read_pid("c", shells_.background_sleep(true), "pid");
    ASSERT_GT(closed, 0) << form;
    run(command("c", "close"));
    EXPECT_TRUE(testing::process_gone(closed)) << form;
    // Ended on its own, its background job still holding the output pipe.
    const pid_t left = start_and_read_pid("e", shells_.background_sleep(false), "pid");
    ASSERT_GT(left, 0) << form;
    ASSERT_TRUE(pass_until([&] { return !states_of("e").empty() && states_of("e").back()["state"] != "active"; }));
    EXPECT_EQ(states_of("e").back(), state("closed", "Browser shell session exited.")) << form;
    EXPECT_TRUE(testing::process_gone(left)) << form;
    cloud_.clear_requests();
  }
}

// Under the real `script` the shell leads a session of its own, and `setsid` or `nohup` jobs
// leave any process group; none of them may outlive a close or the shell's own end.
TEST_F(ShellBridgeTest, NoJobTheShellLeftBehindOutlivesItsSession) {
  const std::string marker = "99999." + std::to_string(::getpid() % 100000);
  const testing::KillLeftBehind cleanup(marker);
  struct Form {
    std::string name;
    std::string path;
  };
  const std::vector<Form> forms = {{"real script", "/usr/bin:/bin"}, {"direct", empty_.path().string()}};
  for (const auto& form : forms) {
    env_.set("PATH", form.path);
    for (const bool close : {true, false}) {
      const std::string id = form.name + (close ? "-closed" : "-ended");
      const std::string mark = marker + (close ? "1" : "2");
      run(command(id, "start", {{"shell", shells_.escaping_jobs(mark, close)}}));
      ASSERT_TRUE(pass_until([&] { return testing::processes_with_argument(mark).size() == 6; }))
          << id << ": " << output_of(id);
      if (close) {
        run(command(id, "close"));
        EXPECT_EQ(states_of(id).back(), state("closed", "Browser shell session closed by velk Cloud.")) << id;
      } else {
        run(command(id, "input", {{"data", "bye\n"}}));
        ASSERT_TRUE(pass_until([&] { return states_of(id).size() == 2; })) << id;
      }
      std::vector<pid_t> left;
      for (int i = 0; i < 100; ++i) {
        left = testing::processes_with_argument(mark);
        if (left.empty()) break;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(left.empty()) << id << ": " << left.size() << " jobs outlived the session";
    }
  }
}

TEST_F(ShellBridgeTest, ClosedGateOrLostDeviceIdKillsEverySessionUnreported) {
  const std::vector<std::function<void()>> close_gate = {
      [&] { state_.write("bootstrap-state.json", shell_bootstrap_state(false)); },
      [&] { save_device(std::nullopt); },
      [&] { save_device("  "); },
  };
  for (std::size_t i = 0; i < close_gate.size(); ++i) {
    state_.write("bootstrap-state.json", shell_bootstrap_state(true));
    save_device("device-1");
    const pid_t job = start_and_read_pid("g", shells_.background_sleep(true), "pid");
    ASSERT_GT(job, 0);
    close_gate[i]();
    cloud_.clear_requests();
    pass();
    EXPECT_TRUE(table_->sessions.empty()) << i;
    EXPECT_TRUE(testing::process_gone(job)) << i;
    EXPECT_TRUE(cloud_.requests().empty()) << i;  // nothing claimed, nothing posted
  }
}

TEST_F(ShellBridgeTest, SessionsOfAnotherDeviceIdAreClosed) {
  const pid_t job = start_and_read_pid("o", shells_.background_sleep(true), "pid");
  ASSERT_GT(job, 0);
  save_device("device-2");
  cloud_.clear_requests();
  pass();
  EXPECT_TRUE(table_->sessions.empty());
  EXPECT_TRUE(testing::process_gone(job));
  for (const auto& r : cloud_.requests()) EXPECT_THAT(r.path, HasSubstr("/device-2/shell-sessions/claim-next"));
}

}  // namespace
}  // namespace velk::daemon::bridges
