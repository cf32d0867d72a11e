// The built velk-daemon in loop mode against the fake cloud: its shell bridge starts a shell under
// the fake `script`, types into it, forwards its output and closes it; under the real `script`,
// nothing a shell started outlives a kill -9 of the daemon, and a shell that floods its terminal
// does not hold up the commands that stop it; its children get the open-file limit it was started
// with, not the one it raised for itself.
#include <signal.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/cloud/cloud_bridge_state.h"
#include "testing/bridge_device.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/newer_calls.h"
#include "testing/shell_fixtures.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// A registered device whose setup is complete, its state below `dir`.
bool register_device(const testing::TempDir& dir, testing::FakeCloud& cloud) {
  dir.write("bootstrap-state.json", testing::bridge_bootstrap_state("velk-shell", true));
  cloud::CloudBridgeState state;
  state.device_id = "device-1";
  state.device_credential = cloud.issue_credential();
  return cloud::save_cloud_bridge_state(dir / "runtime/cloud-bridge-state.json", state).has_value();
}

// The daemon set up for loop mode against `cloud`, finding `script` along `path`; `leading` comes
// before its own arguments (the daemon itself, when the program is a launcher).
testing::DaemonProcess& loop_daemon(testing::DaemonProcess& daemon, const testing::TempDir& dir,
                                    const testing::FakeCloud& cloud, const std::string& path,
                                    std::vector<std::string> leading = {}) {
  for (const std::string& arg :
       {std::string("--state-path"), (dir / "bootstrap-state.json").string(), std::string("--work-discovery-interval-seconds"),
        std::string("60")}) {
    leading.push_back(arg);
  }
  return daemon.state_in(dir.path())
      .path(path)
      .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
      .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
      .args(std::move(leading));
}

// The daemon in loop mode against `cloud`, finding `script` along `path`.
void start_loop(testing::DaemonProcess& daemon, const testing::TempDir& dir, const testing::FakeCloud& cloud,
                const std::string& path) {
  loop_daemon(daemon, dir, cloud, path).start();
}

// The soft and hard open-file limits of a process, "soft hard" as /proc/<pid>/limits shows them.
std::string open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "not found";
}

constexpr std::string_view kClaimRoute = "POST /api/v1/devices/{}/shell-sessions/claim-next";
constexpr std::string_view kChunkRoute = "POST /api/v1/devices/{}/shell-sessions/{}/chunks";
constexpr std::string_view kStateRoute = "POST /api/v1/devices/{}/shell-sessions/{}/state";

// A device whose shells run under the fake `script`; registered with register_device.
struct ShellDevice {
  explicit ShellDevice(const char* name) : dir(name) { testing::install_fake_script(bin); }
  testing::TempDir dir;
  testing::FakeCloud cloud;
  testing::FakeBin bin;
  testing::ShellFixtures shells;
};

// Waits (polling, up to 30 s) until `done`.
bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return done();
}

// The shells' output that reached the cloud so far.
std::string shell_output(testing::FakeCloud& cloud) {
  std::string out;
  for (const auto& r : cloud.requests_on(kChunkRoute)) out += Json::parse(r.body)["content"].get<std::string>();
  return out;
}

TEST(ShellBridgeDaemonTest, StartsTypesIntoAndClosesAShell) {
  ShellDevice device("velk-shell-daemon");
  auto& [dir, cloud, bin, shells] = device;
  ASSERT_TRUE(register_device(dir, cloud));

  testing::DaemonProcess daemon;
  start_loop(daemon, dir, cloud, bin.path_with_bin_first());
  ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();

  const auto claim = [&](Json c) {
    c.update({{"commandId", "c-" + c["kind"].get<std::string>()}, {"sessionId", "web-1"}});
    if (!c.contains("shell")) c["shell"] = "";
    cloud.script(std::string(kClaimRoute), testing::FakeCloudResponse::json(200, c.dump()));
  };
  const auto output = [&] { return shell_output(cloud); };
  const auto states = [&] {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests_on(kStateRoute)) {
      EXPECT_EQ(r.path, "/api/v1/devices/device-1/shell-sessions/web-1/state");
      out.push_back(r.body);
    }
    return out;
  };

  claim({{"kind", "start"}, {"shell", shells.print_own_pid()}, {"columns", 100}, {"rows", 30}});
  ASSERT_TRUE(wait_for([&] { return states().size() == 1; })) << daemon.stdout_so_far();
  EXPECT_EQ(states()[0], R"({"state":"active","summary":"Browser shell session connected."})");
  claim({{"kind", "input"}, {"data", "typed\n"}});
  ASSERT_TRUE(wait_for([&] { return output().find("typed\n") != std::string::npos; })) << output();
  const pid_t shell = testing::pid_after(output(), "shell");
  ASSERT_GT(shell, 0) << output();
  EXPECT_THAT(output(), HasSubstr("stty cols 100 rows 30\n"));
  claim({{"kind", "close"}});
  ASSERT_TRUE(wait_for([&] { return states().size() == 2; }));
  EXPECT_EQ(states()[1], R"({"state":"closed","summary":"Browser shell session closed by velk Cloud."})");
  EXPECT_TRUE(testing::process_gone(shell));

  auto result = daemon.stop();
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("failed to process velk Cloud browser shell bridge")));
}

// The daemon run as it is and with every call newer than an old kernel or sandbox profile refused
// (EPERM, ENOSYS; its shells inherit the refusal): a shell under the real `script` starts, runs a
// command typed into it, and is closed with nothing of it left.
class RefusedCallsShellBridgeDaemonTest : public ::testing::TestWithParam<int> {};

TEST_P(RefusedCallsShellBridgeDaemonTest, AShellRunsACommand) {
  testing::TempDir dir("velk-shell-daemon-refused");
  testing::FakeCloud cloud;
  ASSERT_TRUE(register_device(dir, cloud));
  testing::DaemonProcess daemon;
  daemon.launched_through(testing::newer_calls_refused_launcher(GetParam()));
  start_loop(daemon, dir, cloud, "/usr/bin:/bin");
  ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();
  const auto claim = [&](Json c) {
    c.update({{"commandId", "c-" + c["kind"].get<std::string>()}, {"sessionId", "web-1"}, {"shell", "/bin/sh"}});
    cloud.script(std::string(kClaimRoute), testing::FakeCloudResponse::json(200, c.dump()));
  };
  const auto states = [&] { return cloud.requests_on(kStateRoute); };
  claim({{"kind", "start"}, {"columns", 80}, {"rows", 24}});
  ASSERT_TRUE(wait_for([&] { return states().size() == 1; })) << daemon.stdout_so_far();
  EXPECT_EQ(states()[0].body, R"({"state":"active","summary":"Browser shell session connected."})");
  // The answer holds what the command computed, not what was typed (the terminal echoes that).
  claim({{"kind", "input"}, {"data", "echo ran-$((6 * 7)) pid:$$\n"}});
  ASSERT_TRUE(wait_for([&] { return shell_output(cloud).find("ran-42 pid:") != std::string::npos; }))
      << shell_output(cloud) << daemon.stdout_so_far();
  const pid_t shell = testing::pid_after(shell_output(cloud), "ran-42 pid");
  ASSERT_GT(shell, 0) << shell_output(cloud);
  claim({{"kind", "close"}});
  ASSERT_TRUE(wait_for([&] { return states().size() == 2; })) << daemon.stdout_so_far();
  EXPECT_EQ(states()[1].body, R"({"state":"closed","summary":"Browser shell session closed by velk Cloud."})");
  EXPECT_TRUE(testing::process_gone(shell));
  const auto result = daemon.stop();
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("failed to process velk Cloud browser shell bridge")));
}

INSTANTIATE_TEST_SUITE_P(NewerCalls, RefusedCallsShellBridgeDaemonTest, ::testing::ValuesIn(testing::kNewerCallRefusals),
                         testing::refusal_name);

// kill -9 of the daemon ends its shells too: each shell's keeper sees the daemon go and kills
// everything the shell started, detached jobs included.
TEST(ShellBridgeDaemonTest, NothingAShellStartedOutlivesTheDaemon) {
  testing::TempDir dir("velk-shell-daemon-kill");
  testing::FakeCloud cloud;
  testing::ShellFixtures shells;
  ASSERT_TRUE(register_device(dir, cloud));
  const std::string marker = "99998." + std::to_string(::getpid() % 100000);
  const testing::KillLeftBehind cleanup(marker);
  cloud.script("POST /api/v1/devices/{}/shell-sessions/claim-next",
               testing::FakeCloudResponse::json(
                   200, nlohmann::json{{"sessionId", "web-1"}, {"commandId", "c-1"}, {"kind", "start"},
                                       {"shell", shells.escaping_jobs(marker, true)}}
                            .dump()));

  testing::DaemonProcess daemon;
  start_loop(daemon, dir, cloud, "/usr/bin:/bin");  // the real `script`
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (testing::processes_with_argument(marker).size() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(testing::processes_with_argument(marker).size(), 6u) << daemon.stdout_so_far();
  daemon.stop(SIGKILL, 0ms);
  std::vector<pid_t> left;
  for (int i = 0; i < 200; ++i) {
    left = testing::processes_with_argument(marker);
    if (left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " jobs outlived the daemon";
}

// `yes` in a shell under the real `script`, against a cloud that takes 5 ms for each chunk post:
// Ctrl-C, a start of another shell and a close are each claimed within 5 s, and the flood ends
// within 10 s of its Ctrl-C or close.
TEST(ShellBridgeDaemonTest, AFloodingShellIsStoppedWithinSeconds) {
  testing::TempDir dir("velk-shell-daemon-flood");
  testing::FakeCloud cloud;
  ASSERT_TRUE(register_device(dir, cloud));
  auto slow_chunk = testing::FakeCloudResponse::json(200, "{}");
  slow_chunk.delay_before_headers = 5ms;
  cloud.set_default(std::string(kChunkRoute), slow_chunk);
  testing::ShellCommandDesk desk(cloud);
  const std::string marker = "99997." + std::to_string(::getpid() % 100000);
  const testing::KillLeftBehind cleanup(marker);
  testing::ShellOutputWatch flood_output(cloud, marker);

  testing::DaemonProcess daemon;
  start_loop(daemon, dir, cloud, "/usr/bin:/bin");  // the real `script`: Ctrl-C reaches the shell's job
  const auto command = [](std::string session, std::string kind, Json extra = Json::object()) {
    Json c = {{"sessionId", std::move(session)}, {"commandId", "c-" + kind}, {"kind", kind}, {"shell", "/bin/sh"}};
    c.update(extra);
    return c.dump();
  };
  const auto states_of = [&](const std::string& session) {
    std::size_t count = 0;
    for (const auto& r : cloud.requests_on(kStateRoute)) count += r.path.ends_with("/" + session + "/state");
    return count;
  };
  const auto wait_for = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return done();
  };
  // Starts `yes` in the shell and lets it fill every buffer on the way.
  const auto flood = [&](const std::string& mark) {
    ASSERT_TRUE(desk.claim_time(command("y", "input", {{"data", "/usr/bin/yes " + mark + "\n"}})));
    ASSERT_TRUE(wait_for([&] { return testing::processes_with_argument(mark).size() == 1; }, 30s));
    const std::size_t posted = cloud.request_count(kChunkRoute);
    ASSERT_TRUE(wait_for([&] { return cloud.request_count(kChunkRoute) > posted + 300; }, 60s));
  };
  // `yes` has gone, and its last output arrived, within 10 s of the command's claim.
  const auto flood_ended = [&](const std::string& mark) {
    const auto claimed = desk.claimed_at();
    EXPECT_TRUE(wait_for([&] { return testing::processes_with_argument(mark).empty(); }, 10s)) << "yes still runs";
    const auto last_output = flood_output.last_once_quiet(2s, 60s);
    return claimed && last_output && *last_output - *claimed < 10s;
  };

  ASSERT_TRUE(desk.claim_time(command("y", "start")));
  ASSERT_TRUE(wait_for([&] { return states_of("y") == 1; }, 30s)) << daemon.stdout_so_far();
  flood(marker + "1");

  const auto start_other = desk.claim_time(command("b", "start"));
  ASSERT_TRUE(start_other);
  EXPECT_LT(*start_other, 5.0) << "start of another shell";
  EXPECT_TRUE(wait_for([&] { return states_of("b") == 1; }, 10s));

  const auto interrupt = desk.claim_time(command("y", "input", {{"data", "\x03"}}));
  ASSERT_TRUE(interrupt);
  EXPECT_LT(*interrupt, 5.0) << "Ctrl-C";
  EXPECT_TRUE(flood_ended(marker + "1")) << "the flood outlived its Ctrl-C by 10 s";

  flood(marker + "2");
  const auto close = desk.claim_time(command("y", "close"));
  ASSERT_TRUE(close);
  EXPECT_LT(*close, 5.0) << "close";
  EXPECT_TRUE(flood_ended(marker + "2")) << "the flood outlived its close by 10 s";
  EXPECT_TRUE(wait_for([&] { return states_of("y") == 2; }, 10s));
  ::testing::Test::RecordProperty("start_claim_seconds", std::to_string(*start_other));
  ::testing::Test::RecordProperty("interrupt_claim_seconds", std::to_string(*interrupt));
  ::testing::Test::RecordProperty("close_claim_seconds", std::to_string(*close));

  auto result = daemon.stop();
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("failed to process velk Cloud browser shell bridge")));
}

// Twelve shells under the real `script` run `yes` against a cloud that answers each chunk post at
// once. A pass's posting time is shared among them, so a new shell's "start" and a Ctrl-C to a
// quiet shell are each claimed within 5 s, and the Ctrl-C stops the quiet shell's job.
TEST(ShellBridgeDaemonTest, ADozenFloodingShellsLetCommandsThrough) {
  testing::TempDir dir("velk-shell-daemon-floods");
  testing::FakeCloud cloud;
  ASSERT_TRUE(register_device(dir, cloud));
  const std::string marker = "99996." + std::to_string(::getpid() % 100000);
  const testing::KillLeftBehind cleanup(marker);
  testing::FloodedShells shells(cloud, marker);

  testing::DaemonProcess daemon;
  start_loop(daemon, dir, cloud, "/usr/bin:/bin");  // the real `script`: Ctrl-C reaches the shell's job
  const std::string started = shells.start(12, 120s);
  ASSERT_EQ(started, "") << daemon.stdout_so_far();

  const auto start = shells.start_new_shell(60s);
  ASSERT_TRUE(start);
  EXPECT_LT(*start, 5.0) << "start of a new shell";
  const auto interrupt = shells.interrupt_quiet_shell(60s);
  ASSERT_TRUE(interrupt);
  EXPECT_LT(*interrupt, 5.0) << "Ctrl-C to a quiet shell";
  EXPECT_TRUE(shells.quiet_job_gone(10s)) << "sleep still runs";
  EXPECT_EQ(shells.floods_running(), 12u);
  std::size_t new_reports = 0;
  for (const auto& r : cloud.requests_on(kStateRoute)) new_reports += r.path.ends_with("/new/state");
  EXPECT_EQ(new_reports, 1u);
  ::testing::Test::RecordProperty("start_claim_seconds", std::to_string(*start));
  ::testing::Test::RecordProperty("interrupt_claim_seconds", std::to_string(*interrupt));

  auto result = daemon.stop();
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("failed to process velk Cloud browser shell bridge")));
}


// Started under a soft open-file limit below its hard one, the daemon raises its own to the hard
// limit, which its servers and tunnels size their connections from; the programs it starts, a
// one-shot systemctl and a browser shell, get the soft limit it was started with.
TEST(ShellBridgeDaemonTest, ItsChildrenGetTheOpenFileLimitItWasStartedWith) {
  constexpr rlim_t kSoft = 1024, kHard = 4096;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kHard) GTEST_SKIP() << "the hard open-file limit is " << own.rlim_max;
  const std::filesystem::path launcher = "/usr/bin/prlimit";
  if (!std::filesystem::exists(launcher)) GTEST_SKIP() << "no " << launcher;
  ShellDevice device("velk-shell-daemon-limits");
  auto& [dir, cloud, bin, shells] = device;
  ASSERT_TRUE(register_device(dir, cloud));
  const auto systemctl_seen = dir / "systemctl-limits";
  dir.write("systemctl", "#!/bin/sh\nulimit -Sn >> '" + systemctl_seen.string() + "'\n");
  std::filesystem::permissions(dir / "systemctl", std::filesystem::perms::owner_all);

  testing::DaemonProcess daemon(launcher);
  loop_daemon(daemon, dir, cloud, bin.path_with_bin_first(),
              {"--nofile=" + std::to_string(kSoft) + ":" + std::to_string(kHard), "--",
               testing::DaemonProcess::daemon_binary().string()})
      .env("VELK_ONDREL_SYSTEMCTL_BIN", (dir / "systemctl").string())
      .start();
  ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();
  EXPECT_EQ(open_file_limits(daemon.pid()), std::to_string(kHard) + " " + std::to_string(kHard)) << "the daemon's own";

  const auto first_systemctl = [&] {
    const std::string seen = dir.exists("systemctl-limits") ? dir.read("systemctl-limits") : "";
    return seen.find('\n') == std::string::npos ? std::string() : seen.substr(0, seen.find('\n'));
  };
  ASSERT_TRUE(wait_for([&] { return !first_systemctl().empty(); })) << daemon.stdout_so_far();
  EXPECT_EQ(first_systemctl(), std::to_string(kSoft)) << "a one-shot child's";

  const auto output = [&] { return shell_output(cloud); };
  cloud.script(std::string(kClaimRoute),
               testing::FakeCloudResponse::json(
                   200, Json{{"commandId", "c-start"}, {"sessionId", "web-1"}, {"kind", "start"},
                             {"shell", shells.shell("print-limit", "printf 'soft:%s\\n' \"$(ulimit -Sn)\"\nexec cat")}}
                            .dump()));
  ASSERT_TRUE(wait_for([&] { return output().find("soft:") != std::string::npos; })) << daemon.stdout_so_far();
  EXPECT_THAT(output(), HasSubstr("soft:" + std::to_string(kSoft) + "\n")) << "a browser shell's";
  // Its shell ends with it.
  daemon.stop();
}

}  // namespace
}  // namespace velk::daemon::bridges
