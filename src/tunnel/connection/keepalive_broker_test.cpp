// A broker whose WebSocket layer is not the project's (Debian's python3-websockets, run by
// testing/websockets_broker.py, and Node's ws, by testing/ws_broker.js): its keepalive pings are
// answered, and its close is seen, however many answers are queued for it.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/daemon_process.h"
#include "testing/nginx_server.h"
#include "testing/temp_dir.h"
#include "tunnel/connection/broker_test_support.h"
#include "tunnel/room/process_room.h"
#include "tunnel/connection/connection.h"
#include "tunnel/runtime/runtime.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;

// The broker's receive buffer, fixed: the kernel would grow it to tens of megabytes, as many
// answers on their way as the broker's pace lets pile up, which the frames counted here would
// include. The device's own send buffer holds up to three answers of 1 MiB.
constexpr const char* kBrokerReceiveBuffer = "262144";
// The median of the tunnel socket's Send-Q at a broker's pings beside a burst: the broker's window
// (what its fixed receive buffer takes, some 300 KiB), the mark (128 KiB) and a segment, or where
// the tunnel holds it a fragment (384 KiB); a send buffer grown by the kernel holds megabytes.
constexpr std::size_t kMedianSendQueueAtMost = 1024 * 1024;

class KeepaliveBrokerTest : public ::testing::Test {
 protected:
  // The broker's program and script; what keeps it from running here, if anything.
  virtual const char* program() const { return kPython; }
  virtual const char* script() const { return "websockets_broker.py"; }
  virtual std::optional<std::string> missing() const {
    if (::access(kPython, X_OK) != 0 ||
        velk::testing::DaemonProcess(kPython).args({"-c", "import websockets"}).run(30s).exit_code != 0) {
      return "Debian's python3-websockets is not installed (scripts/install-deps)";
    }
    return std::nullopt;
  }

  void SetUp() override {
    if (const auto why = missing()) GTEST_SKIP() << *why;
    broker.emplace(program());
    site.write("mib.bin", std::string(1024 * 1024, 'm'));
    nginx.emplace(site.path());
  }

  // Starts the broker with `args` and a tunnel to it; false when either does not come up.
  bool open(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(VELK_TESTING_SOURCE_DIR) + "/" + script());
    auto& broker = *this->broker;
    broker.args(std::move(args));
    broker.start();
    if (!broker.wait_for_output("listening ", 30s)) return false;
    std::smatch port;
    const std::string out = broker.stdout_so_far();
    static const std::regex kPort("listening ([0-9]+)");
    if (!std::regex_search(out, port, kPort)) return false;
    TunnelClientConfig c;
    c.cloud_api_base_url = "http://127.0.0.1:" + port[1].str();
    c.application_id = "app-1";
    c.device_id = "dev-1";
    c.device_credential = "credential";
    c.local_port = nginx->port();
    c.timings.forwarding.request_limit = 120s;
    c.timings.forwarding.send_limit = 120s;
    // The room of a device publishing four applications: a part of 32 MiB, which the answers to
    // such a burst fill.
    c.timings.forwarding.process_room = room;
    c.timings.unsent_limit = unsent_limit;
    c.timings.kernel_holds_unsent = kernel_holds_unsent;
    auto started = start_tunnel_blocking(runtime, c);
    if (!started) {
      ADD_FAILURE() << started.error().to_string();
      return false;
    }
    handle.emplace(std::move(*started));
    return true;
  }

  // The broker's lines once `last` (or the end of the connection) came.
  std::vector<std::string> lines_until(const std::string& last) {
    broker->wait_until(
        [&](const std::string& out, const std::string&) {
          return out.find("\n" + last) != std::string::npos || out.find("\nended ") != std::string::npos;
        },
        300s);
    std::vector<std::string> lines;
    std::istringstream out(broker->stdout_so_far());
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }

  // Once every answer came: each a 200, and between each of the broker's pings and its pong at
  // most 16 frames (the sockets' buffers and the frame being written).
  void expect_answers_and_pongs_between_them(std::size_t answers) {
    const auto lines = lines_until("done");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "terminated"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "done"), 1) << lines.back();
    EXPECT_EQ(answers_200(lines), answers);
    std::optional<std::size_t> most;
    for (const auto& line : lines) {
      if (line.starts_with("pong ")) most = std::max<std::size_t>(most.value_or(0), std::stoul(line.substr(5)));
    }
    ASSERT_TRUE(most.has_value()) << "no pong";
    EXPECT_LE(*most, 16u);
    RecordProperty("most_frames_before_a_pong", static_cast<int>(*most));
  }

  static std::size_t answers_200(const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("answer ") && l.ends_with(" 200"); });
  }

  std::size_t unsent_limit = kUnsentLowWater;
  bool kernel_holds_unsent = true;
  std::shared_ptr<ProcessRoom> room = std::make_shared<ProcessRoom>(kProcessRoomBytes);
  std::vector<std::shared_ptr<RoomShare>> idle_shares{room->join(), room->join(), room->join()};
  velk::testing::TempDir site;
  std::optional<velk::testing::NginxServer> nginx;
  std::optional<velk::testing::DaemonProcess> broker;
  TunnelRuntime runtime{2, "velk-tunnel-test"};
  std::optional<TunnelHandle> handle;
};

// 400 answers of 1 MiB asked at once: hundreds of megabytes queued for a broker that pings every
// half second. Each ping is answered between two answers: between a ping and its pong come only
// the frames the sockets' buffers held already and the one being written (not the hundreds
// queued behind it), so the broker's keepalive (a pong within 2 s) holds, and every answer comes.
TEST_F(KeepaliveBrokerTest, PingsAreAnsweredBetweenTwoAnswersWhileABurstIsQueued) {
  ASSERT_TRUE(open({"--requests", "400", "--path", "/mib.bin", "--probe-every", "0.5", "--ping-interval", "0.5",
                    "--ping-timeout", "20", "--receive-buffer", kBrokerReceiveBuffer}));
  expect_answers_and_pongs_between_them(400);
}

// The same with answers streaming out as fast as the worker makes them when 150 more requests come
// with a ping behind them: the reader takes them all before the next answers, rather than an
// answer going out for each request read, however fast the build and the host.
TEST_F(KeepaliveBrokerTest, APingBehindRequestsThatComeWhileAnswersStreamIsAnsweredBetweenTwoAnswers) {
  ASSERT_TRUE(open({"--requests", "300", "--more", "150", "--more-after", "20", "--path", "/mib.bin",
                    "--probe-every", "0.5", "--ping-interval", "0.5", "--ping-timeout", "20", "--receive-buffer",
                    kBrokerReceiveBuffer}));
  expect_answers_and_pongs_between_them(450);
}

// The broker closes after 50 of 400 answers: the device's close comes back between two answers,
// not behind those still queued (a few are in the sockets' buffers already when the close is sent).
TEST_F(KeepaliveBrokerTest, ACloseInTheMiddleOfABurstIsAnsweredBetweenTwoAnswers) {
  ASSERT_TRUE(open({"--requests", "400", "--path", "/mib.bin", "--close-after", "50", "--ping-interval", "0",
                    "--receive-buffer", kBrokerReceiveBuffer}));
  const auto lines = lines_until("closed ");
  const auto closed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("closed "); });
  ASSERT_NE(closed, lines.end()) << lines.back();
  std::istringstream fields(closed->substr(7));
  double seconds = 0;
  std::size_t after = 0;
  fields >> seconds >> after;
  RecordProperty("closed", *closed);
  EXPECT_LE(after, 16u) << *closed;
  EXPECT_EQ(answers_200(lines), 50u);
}

// A broker pinging every 100 ms while 400 answers of 1 MiB go finds little of them in the tunnel's
// socket at its pings, whether the kernel holds the socket's unsent bytes to the mark or, where it
// refuses the mark, the tunnel does: the answers wait with the tunnel, not in a send buffer the
// kernel grew to megabytes, so its pongs come behind a fragment and the mark rather than behind
// all that. Every answer comes. (The broker's receive buffer is fixed, so what is on its way to it
// stays within that whatever its pace.)
class KeepaliveBacklogTest : public KeepaliveBrokerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeepaliveBacklogTest, ABrokerPingingBesideABurstFindsLittleUnsentInTheTunnelsSocket) {
  kernel_holds_unsent = GetParam();
  ASSERT_TRUE(open({"--requests", "400", "--path", "/mib.bin", "--probe-every", "0.1", "--ping-interval", "0.1",
                    "--ping-timeout", "20", "--receive-buffer", kBrokerReceiveBuffer, "--send-queue"}));
  const auto lines = lines_until("done");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "done"), 1) << lines.back();
  EXPECT_EQ(answers_200(lines), 400u);
  std::vector<std::size_t> queued;
  for (const auto& line : lines) {
    if (line.starts_with("sendq ") && !line.starts_with("sendq -")) queued.push_back(std::stoul(line.substr(6)));
  }
  ASSERT_GE(queued.size(), 3u) << "too few pings";
  std::nth_element(queued.begin(), queued.begin() + queued.size() / 2, queued.end());
  const std::size_t median = queued[queued.size() / 2];
  RecordProperty("median_send_queue", static_cast<int>(median));
  RecordProperty("pings", static_cast<int>(queued.size()));
  EXPECT_LE(median, kMedianSendQueueAtMost);
}

// Node's ws, with the heartbeat its documentation gives (a ping each beat, the connection cut
// when it got no pong by the next), beside 400 answers of 1 MiB: each pong comes between two
// answers, so the heartbeat holds and every answer comes. The pong may wait longer here than
// the beat, so that a loaded host's turns do not decide the test; the frames before it do.
class WsBrokerTest : public KeepaliveBrokerTest {
 protected:
  const char* program() const override { return kNode; }
  const char* script() const override { return "ws_broker.js"; }
  std::optional<std::string> missing() const override {
    if (::access(kNode, X_OK) != 0 || !std::filesystem::exists("/usr/share/nodejs/ws/package.json")) {
      return "node or Debian's node-ws is not installed";
    }
    return std::nullopt;
  }
  static constexpr const char* kNode = "/usr/bin/node";
};

TEST_F(WsBrokerTest, AHalfSecondHeartbeatHoldsBesideABurst) {
  ASSERT_TRUE(open({"--requests", "400", "--path", "/mib.bin", "--heartbeat", "0.5", "--pong-wait", "20"}));
  expect_answers_and_pongs_between_them(400);
}

INSTANTIATE_TEST_SUITE_P(UnsentHeld, KeepaliveBacklogTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ByTheKernel" : "ByTheTunnel");
                         });

}  // namespace
}  // namespace velk::tunnel
