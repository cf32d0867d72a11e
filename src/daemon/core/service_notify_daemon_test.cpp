// The built velk-daemon started as systemd starts a notify service: a fake notify socket sees
// READY=1 once the first tick began, the tick's outcome as STATUS=, and WATCHDOG=1 at half the
// watchdog's interval only while the tick runs: a tick held up sends none.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/file_descriptor.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/temp_dir.h"

namespace velk::daemon::core {
namespace {

using namespace std::chrono_literals;
using foundation::WaitClock;
using ::testing::HasSubstr;
using ::testing::Not;

// The service manager's end: a datagram socket at a path or an abstract name ("@...").
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    socket_ = foundation::FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_.front() == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    bound_ = socket_ && ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }

  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // The next message, or none when none came within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    pollfd poller{socket_.get(), POLLIN, 0};
    if (::poll(&poller, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::string message(4096, '\0');
    const ssize_t got = ::recv(socket_.get(), message.data(), message.size(), 0);
    if (got < 0) return std::nullopt;
    message.resize(static_cast<std::size_t>(got));
    return message;
  }

  // Waits for a message holding `text`; the messages before it are kept in `seen`.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit, std::vector<std::string>& seen) {
    const auto deadline = WaitClock::now() + limit;
    while (WaitClock::now() < deadline) {
      auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WaitClock::now()));
      if (!message) return false;
      seen.push_back(*message);
      if (message->find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Every message already queued.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto message = next(0ms)) out.push_back(*message);
    return out;
  }

 private:
  std::string name_;
  foundation::FileDescriptor socket_;
  bool bound_ = false;
};

std::size_t pings_in(const std::vector<std::string>& messages) {
  std::size_t pings = 0;
  for (const auto& message : messages) pings += message.find("WATCHDOG=1") != std::string::npos ? 1 : 0;
  return pings;
}

struct SocketCase {
  const char* name;
  bool abstract;
};

class ServiceNotifyDaemonTest : public ::testing::TestWithParam<SocketCase> {};

TEST_P(ServiceNotifyDaemonTest, ReadyAfterTheFirstTickAndWatchdogOnlyWhileTheTickRuns) {
  testing::TempDir dir{"velk-notify"};
  NotifySocket socket(GetParam().abstract ? "@velk-notify-" + std::to_string(::getpid()) : (dir / "notify").string());
  ASSERT_TRUE(socket.bound()) << std::strerror(errno);

  // Every systemctl call of the health step waits on a pipe while `hold` is there, after making `held`.
  const auto hold = dir / "hold";
  const auto held = dir / "held";
  const auto gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  testing::FakeBin bin;
  bin.program("systemctl")
      .otherwise()
      .shell("if [ -e '" + hold.string() + "' ]; then : > '" + held.string() + "'; read line < '" + gate.string() +
             "'; fi; echo inactive; exit 3");

  testing::DaemonProcess daemon;
  daemon.state_in(dir.path())
      .env("NOTIFY_SOCKET", socket.name())
      .env("WATCHDOG_USEC", "1000000")
      .args({"--systemctl-bin", bin.program_path("systemctl").string(), "--work-discovery-interval-seconds", "15"});
  daemon.start();

  std::vector<std::string> seen;
  ASSERT_TRUE(socket.wait_for("READY=1", 60s, seen)) << daemon.stdout_so_far();
  EXPECT_EQ(seen.size(), 1u) << "nothing before READY=1: " << seen.front();
  EXPECT_TRUE(daemon.wait_for_output("runtime health loop started", 10s));
  // The first tick's outcome, then pings through its 15 s pause at the watchdog's pace: five come
  // within 12 s (in 2.5 s on an idle host), where a tick's own pings alone would be one or two.
  ASSERT_TRUE(socket.wait_for("STATUS=health", 60s, seen)) << daemon.stdout_so_far();
  EXPECT_THAT(seen.back(), HasSubstr("no cloud configured"));
  std::vector<std::string> paused;
  const auto pause_deadline = WaitClock::now() + 12s;
  while (pings_in(paused) < 5 && WaitClock::now() < pause_deadline) {
    if (auto message = socket.next(100ms)) paused.push_back(*message);
  }
  ASSERT_GE(pings_in(paused), 5u) << "pings came only with the ticks";

  // Hold the tick in its health step: once it is held, no ping comes.
  { std::ofstream(hold.string()) << "hold"; }
  const auto held_deadline = WaitClock::now() + 60s;
  while (!std::filesystem::exists(held) && WaitClock::now() < held_deadline) {
    (void)socket.drain();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(held)) << daemon.stdout_so_far();
  // Whatever the tick sent before it was held is queued by now.
  (void)socket.drain();
  std::vector<std::string> while_held;
  const auto held_until = WaitClock::now() + 3s;
  while (WaitClock::now() < held_until) {
    if (auto message = socket.next(100ms)) while_held.push_back(*message);
  }
  EXPECT_EQ(pings_in(while_held), 0u) << "a ping came while the tick was held: " << while_held.size() << " messages";

  // Released, the tick pings again.
  std::filesystem::remove(hold);
  // Not waited on: a held call that is gone (the daemon ended) leaves no reader.
  if (const int writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0) {
    EXPECT_EQ(::write(writer, "go\n", 3), 3);
    ::close(writer);
  }
  std::vector<std::string> after;
  EXPECT_TRUE(socket.wait_for("WATCHDOG=1", 60s, after));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& m) { return m.find("READY=1") != m.npos; }) +
                std::count_if(after.begin(), after.end(), [](const auto& m) { return m.find("READY=1") != m.npos; }),
            1);
  auto result = daemon.stop();
  EXPECT_THAT(result.out, Not(HasSubstr("cannot notify the service manager")));
}

INSTANTIATE_TEST_SUITE_P(Sockets, ServiceNotifyDaemonTest,
                         ::testing::Values(SocketCase{"Path", false}, SocketCase{"Abstract", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::daemon::core
