// The shell bridge in process against the fake cloud, with shells run by a fake `script` (or
// directly, or by the real `script` for the terminal test): each test queues commands on the
// claim route, runs passes and reads what the fake cloud received.
#include "daemon/bridges/shell_bridge.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/cloud/cloud_bridge_state.h"
#include "testing/fake_bin.h"
#include "testing/bridge_device.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/shell_fixtures.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using testing::FakeCloudResponse;

constexpr std::string_view kShellClaimRoute = "POST /api/v1/devices/{}/shell-sessions/claim-next";
constexpr std::string_view kShellChunkRoute = "POST /api/v1/devices/{}/shell-sessions/{}/chunks";
constexpr std::string_view kShellStateRoute = "POST /api/v1/devices/{}/shell-sessions/{}/state";

std::string shell_bootstrap_state(bool setup_complete) {
  return testing::bridge_bootstrap_state("velk-shell", setup_complete);
}

Json command(std::string session, std::string kind, Json extra = Json::object()) {
  Json c = {{"sessionId", std::move(session)}, {"commandId", "c-" + kind}, {"kind", std::move(kind)}, {"shell", ""}};
  c.update(extra);
  return c;
}

// A session's report and output as the fake cloud received them.
struct Posted {
  std::string path;
  Json body;
};

class ShellBridgeTest : public ::testing::Test {
 protected:
  ShellBridgeTest() {
    config_ = testing::bridge_device_config(cloud_, state_.path(), "velk-shell");
    save_device("device-1");
    testing::install_fake_script(bin_);
    env_.set("PATH", bin_.path_with_bin_first());
  }

  void save_device(std::optional<std::string> device_id) {
    cloud::CloudBridgeState state;
    state.device_id = std::move(device_id);
    state.device_credential = credential_;
    ASSERT_TRUE(cloud::save_cloud_bridge_state(config_.cloud->bridge_state_path, state));
  }

  // Shells run directly: PATH holds no `script`.
  void without_script() { env_.set("PATH", empty_.path().string()); }

  void queue(const Json& c) { cloud_.script(std::string(kShellClaimRoute), FakeCloudResponse::json(200, c.dump())); }

  void pass() {
    auto done = tick_cloud_shell_bridge(config_, *table_);
    EXPECT_TRUE(done) << done.error().to_string();
  }
  // Queues the command and runs the pass that claims it.
  void run(const Json& c) {
    queue(c);
    pass();
  }
  // Passes until `done` holds; false after 30 s.
  bool pass_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      pass();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<Posted> posted(std::string_view route) const {
    std::vector<Posted> out;
    for (const auto& r : cloud_.requests_on(route)) {
      EXPECT_EQ(r.signature_valid, true) << r.path;
      out.push_back({r.path, Json::parse(r.body)});
    }
    return out;
  }
  std::vector<Json> states_of(const std::string& session) const {
    std::vector<Json> out;
    for (const auto& p : posted(kShellStateRoute)) {
      if (p.path == "/api/v1/devices/device-1/shell-sessions/" + session + "/state") out.push_back(p.body);
    }
    return out;
  }
  // The session's output as posted, every chunk's content joined; with `stream`, only that stream's.
  std::string output_of(const std::string& session, std::string_view stream = "") const {
    std::string out;
    for (const auto& p : posted(kShellChunkRoute)) {
      if (p.path != "/api/v1/devices/device-1/shell-sessions/" + session + "/chunks") continue;
      if (!stream.empty() && p.body["stream"] != stream) continue;
      out += p.body["content"].get<std::string>();
    }
    return out;
  }
  bool output_has(const std::string& session, std::string_view text) const {
    return output_of(session).find(text) != std::string::npos;
  }
  // Starts the shell and passes until its output shows "{label}:{pid}"; the pid.
  pid_t start_and_read_pid(const std::string& session, const std::string& shell, const std::string& label) {
    run(command(session, "start", {{"shell", shell}}));
    EXPECT_TRUE(pass_until([&] { return testing::pid_after(output_of(session), label) > 0; })) << output_of(session);
    return testing::pid_after(output_of(session), label);
  }

  static Json state(std::string s, std::string summary) { return {{"state", std::move(s)}, {"summary", std::move(summary)}}; }

  testing::LogCapture logs_;
  testing::TempDir state_{"velk-shell-state"};
  testing::TempDir empty_{"velk-shell-nopath"};
  testing::FakeCloud cloud_;
  std::string credential_ = cloud_.issue_credential();
  testing::FakeBin bin_;
  testing::ScopedEnv env_;
  testing::ShellFixtures shells_;
  foundation::RuntimeDaemonConfig config_;
  // Reader tasks on threads of their own, joined after the table has let them go.
  std::mutex readers_mutex_;
  std::vector<std::jthread> readers_;
  std::unique_ptr<ShellBridgeSessions> table_ = std::make_unique<ShellBridgeSessions>([this](std::function<void()> work) {
    std::lock_guard lock(readers_mutex_);
    readers_.emplace_back(std::move(work));
  });
};

TEST_F(ShellBridgeTest, StartInputAndClose) {
  run(command("s1", "start", {{"shell", shells_.echo_first_line()}, {"columns", 100}, {"rows", 30}}));
  EXPECT_EQ(states_of("s1"), std::vector<Json>{state("active", "Browser shell session connected.")});
  ASSERT_TRUE(bin_.wait_for_calls("script", 1, 10s));
  EXPECT_EQ(bin_.call_lines("script"), std::vector<std::string>{"-q -f -c " + shells_.echo_first_line() + " /dev/null"});

  run(command("s1", "input", {{"data", "echo hi\n"}}));
  ASSERT_TRUE(pass_until([&] { return output_has("s1", "echo hi\n"); })) << output_of("s1");
  EXPECT_EQ(output_of("s1"), "first:stty cols 100 rows 30\necho hi\n");  // the size line came first
  for (const auto& chunk : posted(kShellChunkRoute)) EXPECT_EQ(chunk.body["stream"], "stdout");
  EXPECT_EQ(cloud_.requests_on(kShellChunkRoute).back().body.find(R"({"content":")"), 0u);

  run(command("s1", "close"));
  EXPECT_EQ(states_of("s1").back(), state("closed", "Browser shell session closed by velk Cloud."));
  EXPECT_TRUE(table_->sessions.empty());
  EXPECT_TRUE(logs_.contains("INFO velk_daemon: claimed velk Cloud browser shell command device_id=device-1 "
                             "session_id=s1 command_id=c-close kind=close"));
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

// A shell that writes without pause keeps its queue full; each pass posts its output for about a
// second only, so commands are claimed between its chunks.
TEST_F(ShellBridgeTest, AChattyShellLetsCommandsThrough) {
  without_script();
  const std::string marker = "chatty-" + std::to_string(::getpid());
  table_->device_id = "device-1";
  ASSERT_TRUE(start_browser_shell_session(table_->sessions, "y", shells_.shell("yes", "exec /usr/bin/yes " + marker),
                                          std::nullopt, std::nullopt, table_->start_blocking));
  const auto queued = [&] { return table_->sessions.at("y")->output().queued_chunks(); };
  const std::size_t full = kShellOutputQueueBytes / kShellReadBytes;
  for (int i = 0; i < 3000 && queued() < full; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(queued(), full);
  const auto running = testing::processes_with_argument(marker);
  ASSERT_EQ(running.size(), 1u);
  const pid_t yes = running[0];
  queue(command("y", "close"));
  queue(command("b", "start", {{"shell", shells_.shell("cat", "exec /bin/cat")}}));

  std::atomic<bool> done{false};
  std::thread passes([&] {
    pass();
    pass();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  const bool in_time = done;
  if (!in_time) ::kill(yes, SIGKILL);  // lets the stuck pass drain and end
  passes.join();
  ASSERT_TRUE(in_time) << "two passes did not end while the shell was writing";
  EXPECT_EQ(states_of("y").back(), state("closed", "Browser shell session closed by velk Cloud."));
  EXPECT_EQ(states_of("b"), std::vector<Json>{state("active", "Browser shell session connected.")});
  EXPECT_TRUE(testing::process_gone(yes));
  EXPECT_EQ(table_->sessions.size(), 1u);
  EXPECT_TRUE(table_->sessions.contains("b"));
}

TEST_F(ShellBridgeTest, AStartWhoseSizeLineFailsLeavesNoChild) {
  {
    ScopedSizeLineWriteFailure broken(EPIPE);
    run(command("f", "start", {{"shell", shells_.background_sleep(true)}}));
  }
  EXPECT_EQ(states_of("f"), std::vector<Json>{state("failed", "I/O error: Broken pipe (os error 32)")});
  EXPECT_TRUE(table_->sessions.empty());
  EXPECT_TRUE(logs_.contains("WARN velk_daemon: browser shell command failed locally error=Io("));
  // No child of this process is left, running or zombie.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ShellBridgeTest, DirectShellsSendStandardErrorApartAndSplitCharactersAsReplacements) {
  without_script();
  run(command("d", "start", {{"shell", shells_.shell("both", "echo out\necho err >&2\nexec /bin/sleep 1000")}}));
  ASSERT_TRUE(pass_until([&] { return output_has("d", "err\n") && output_has("d", "out\n"); }));
  EXPECT_EQ(output_of("d", "stdout"), "out\n");
  EXPECT_EQ(output_of("d", "stderr"), "err\n");

  run(command("u", "start", {{"shell", shells_.split_utf8()}}));
  ASSERT_TRUE(pass_until([&] { return states_of("u").size() == 2; }));
  EXPECT_EQ(output_of("u"), "\xEF\xBF\xBD\xEF\xBF\xBD\n");  // one U+FFFD per read, never the euro sign
}

TEST_F(ShellBridgeTest, CommandsOutsideALiveSession) {
  struct Case {
    Json command;
    Json report;
    bool report_refused = false;  // the cloud refuses the report: one warning, nothing else
  };
  const std::vector<Case> cases = {
      {command("x", "Start"), state("failed", "Unsupported browser shell command 'Start'.")},
      {command("x", "input", {{"data", "ls\n"}}), state("failed", "Browser shell session is not active on the device.")},
      {command("x", "resize", {{"columns", 80}}), state("failed", "Browser shell session is not active on the device.")},
      {command("x", "close"), state("closed", "Browser shell session closed by velk Cloud.")},
      {command("x", "close"), state("closed", "Browser shell session closed by velk Cloud."), true},
  };
  for (const auto& c : cases) {
    cloud_.clear_requests();
    if (c.report_refused) cloud_.script(std::string(kShellStateRoute), FakeCloudResponse::json(503, "{}"));
    run(c.command);
    EXPECT_EQ(states_of("x"), std::vector<Json>{c.report}) << c.command.dump();
  }
  EXPECT_EQ(logs_.count("WARN velk_daemon: failed to publish browser shell command state error="), 1u) << logs_.text();
  EXPECT_TRUE(logs_.contains("HTTP 503: {}\") device_id=device-1 session_id=x command_id=c-close")) << logs_.text();
  EXPECT_TRUE(bin_.calls("script").empty());
  EXPECT_TRUE(table_->sessions.empty());
  EXPECT_TRUE(logs_.contains("WARN velk_daemon: received unsupported velk Cloud browser shell command "
                             "device_id=device-1 session_id=x command_id=c-Start command_kind=Start"));
}

TEST_F(ShellBridgeTest, EmptyInputWritesAndPostsNothing) {
  run(command("i", "start", {{"shell", "/bin/cat"}}));
  for (const Json& data : {Json::object(), Json{{"data", nullptr}}, Json{{"data", ""}}}) {
    run(command("i", "input", data));
  }
  run(command("i", "input", {{"data", "x"}}));  // no line end added
  ASSERT_TRUE(pass_until([&] { return output_has("i", "x"); }));
  EXPECT_EQ(output_of("i"), "stty cols 120 rows 40\nx");
  EXPECT_EQ(states_of("i").size(), 1u);
}

TEST_F(ShellBridgeTest, ASecondStartReplacesTheLiveShellUnreported) {
  const pid_t first = start_and_read_pid("r", shells_.print_own_pid(), "shell");
  ASSERT_GT(first, 0);
  run(command("r", "start", {{"shell", "/bin/cat"}, {"columns", 10}, {"rows", 500}}));
  EXPECT_TRUE(testing::process_gone(first));
  EXPECT_EQ(states_of("r"), (std::vector<Json>{state("active", "Browser shell session connected."),
                                               state("active", "Browser shell session connected.")}));
  ASSERT_TRUE(pass_until([&] { return output_has("r", "stty cols 20 rows 240\n"); }));
  EXPECT_EQ(table_->sessions.size(), 1u);
}

TEST_F(ShellBridgeTest, FlushGoesInIdOrderAndAFailedPostLeavesTheRestQueued) {
  // Each shell prints its letter and swallows the size line; what it copies next is typed below only
  // once the letter is queued, so each session queues exactly two chunks whatever the load.
  const auto start = [&](const std::string& id, const std::string& text) {
    ASSERT_TRUE(start_browser_shell_session(table_->sessions, id,
                                            shells_.shell("print-" + id, "printf '" + text + "'\nread -r _\nexec /bin/cat"),
                                            std::nullopt, std::nullopt, table_->start_blocking));
  };
  table_->device_id = "device-1";
  // Not the pass's time under test here: every queued chunk is posted on a busy host too.
  table_->pass_post_time = 60s;
  start("b", "B");
  start("a", "A");
  const auto queued = [&](const char* id) { return table_->sessions.at(id)->output().queued_chunks(); };
  const auto wait_until_queued = [&](std::size_t chunks) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((queued("a") < chunks || queued("b") < chunks) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  };
  wait_until_queued(1);
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(write_browser_shell_input(table_->sessions.at(id)->input_fd(), std::string(id) + "2\n"));
  }
  wait_until_queued(2);
  ASSERT_EQ(queued("a"), 2u);
  ASSERT_EQ(queued("b"), 2u);

  cloud_.script("POST /api/v1/devices/device-1/shell-sessions/b/chunks", FakeCloudResponse::json(500, "{}"));
  pass();
  std::vector<std::string> order;
  for (const auto& p : posted(kShellChunkRoute)) order.push_back(p.path.substr(p.path.rfind("sessions/") + 9, 1));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a", "b"}));  // b stopped at its failed post
  EXPECT_EQ(queued("b"), 1u);
  EXPECT_TRUE(logs_.contains("WARN velk_daemon: failed to stream browser shell output to velk Cloud"));
  pass();
  EXPECT_EQ(output_of("a"), "Aa2\n");
  // The chunk whose post failed is not sent again; the one left queued goes out next.
  EXPECT_EQ(output_of("b"), "Bb2\n");
  EXPECT_EQ(posted(kShellChunkRoute).size(), 4u);
}

// Over a cloud that takes 700 ms per chunk post, a pass has time for about two posts: every
// session still gets its turn before any gets a second one, each pass starting after the session
// where the last one ran out of time, and each session's chunks go out in order.
TEST_F(ShellBridgeTest, ASlowCloudServesEverySessionInTurn) {
  auto slow = FakeCloudResponse::json(200, "{}");
  slow.delay_before_headers = 700ms;
  cloud_.set_default(std::string(kShellChunkRoute), slow);
  table_->device_id = "device-1";
  const std::vector<std::string> ids = {"c", "a", "b"};
  for (const auto& id : ids) {
    const std::string shell = shells_.shell("turn-" + id, "printf '" + id + "1'\nread -r _\nexec /bin/cat");
    ASSERT_TRUE(start_browser_shell_session(table_->sessions, id, shell, std::nullopt, std::nullopt,
                                            table_->start_blocking));
  }
  const auto queued = [&](const std::string& id) { return table_->sessions.at(id)->output().queued_chunks(); };
  const auto wait_until_queued = [&](std::size_t chunks) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::ranges::any_of(ids, [&](const auto& id) { return queued(id) < chunks; }) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  };
  wait_until_queued(1);
  for (const auto& id : ids) ASSERT_TRUE(write_browser_shell_input(table_->sessions.at(id)->input_fd(), id + "2\n"));
  wait_until_queued(2);
  for (const auto& id : ids) ASSERT_EQ(queued(id), 2u) << id;

  for (int i = 0; i < 10 && posted(kShellChunkRoute).size() < 6; ++i) pass();
  std::vector<std::string> order;
  for (const auto& p : posted(kShellChunkRoute)) order.push_back(p.body["content"].get<std::string>().substr(0, 2));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2"}));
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

TEST_F(ShellBridgeTest, TheRealScriptGivesAResizableTerminal) {
  env_.set("PATH", "/usr/bin:/bin");
  run(command("t", "start", {{"shell", "/bin/sh"}}));
  ASSERT_EQ(states_of("t"), std::vector<Json>{state("active", "Browser shell session connected.")});
  run(command("t", "input", {{"data", "tty\n"}}));
  ASSERT_TRUE(pass_until([&] { return output_has("t", "/dev/pts/"); })) << output_of("t");
  run(command("t", "resize", {{"columns", 100}, {"rows", 30}}));
  run(command("t", "input", {{"data", "stty size\n"}}));
  ASSERT_TRUE(pass_until([&] { return output_has("t", "30 100"); })) << output_of("t");
  run(command("t", "close"));
  EXPECT_TRUE(table_->sessions.empty());
}

TEST(BrowserShellSizes, ClampGivenValuesAndDefaultTheRest) {
  struct Case {
    std::optional<std::int32_t> columns, rows;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "stty cols 120 rows 40\n"}, {10, 500, "stty cols 20 rows 240\n"},
      {-5, std::nullopt, "stty cols 20 rows 40\n"},            {100, 30, "stty cols 100 rows 30\n"},
      {INT32_MIN, INT32_MAX, "stty cols 20 rows 240\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_shell_size_line(c.columns, c.rows), c.line);
  EXPECT_EQ(normalize_browser_shell_path("  "), "/bin/bash");
  EXPECT_EQ(normalize_browser_shell_path(""), "/bin/bash");
  EXPECT_EQ(normalize_browser_shell_path(" /bin/zsh "), "/bin/zsh");
}

TEST(ShellCommandRecord, ReadsStrictlyWithThirtyTwoBitSizes) {
  const std::string base = R"("sessionId":"s","commandId":"c","kind":"resize","shell":"")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"{" + base + R"(,"columns":2147483647,"rows":-2147483648,"data":null,"extra":1})", ""},
      {"{" + base + R"(,"columns":2147483648})", "invalid value"},
      {"{" + base + R"(,"rows":1.5})", "invalid type"},
      {"{" + base + R"(,"kind":"input"})", "duplicate field `kind`"},
      {R"({"sessionId":"s","commandId":"c","kind":"input"})", "missing field `shell`"},
  };
  for (const auto& c : cases) {
    auto read = common::json::parse_record<ClaimShellSessionCommandResponse>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(read->columns, INT32_MAX);
      EXPECT_EQ(read->rows, INT32_MIN);
      EXPECT_EQ(read->data, std::nullopt);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_THAT(read.error().text, HasSubstr(c.error)) << c.text;
    }
  }
  EXPECT_EQ(common::json::to_compact(UpdateShellSessionStateRequest{"closed", std::nullopt}), R"({"state":"closed"})");
  EXPECT_EQ(common::json::to_compact(AppendShellSessionOutputRequest{"a\"b", "stderr"}),
            R"({"content":"a\"b","stream":"stderr"})");
}

TEST(BrowserShellStart, NeitherFormStartingGivesBothErrors) {
  testing::TempDir empty("velk-shell-none");
  testing::ScopedEnv env;
  env.set("PATH", empty.path().string());
  auto child = spawn_browser_shell_process("/no/such/shell");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(),
            "failed to start browser shell via script (No such file or directory (os error 2)) or direct shell "
            "(No such file or directory (os error 2))");
}

}  // namespace
}  // namespace velk::daemon::bridges
