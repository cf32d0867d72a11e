// The end of a tunnel against a broker that never closes TCP itself: whether the tunnel failed the
// connection (the broker broke the protocol) or answered the broker's close, it closes TCP soon
// after its close frame, and its supervisor has the application back within its back-off. The
// close codes RFC 6455 defines are answered in kind, the others fail the connection. The broker
// speaks WebSocket by hand (Python's sockets), so it can send what no library would.
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testing/daemon_process.h"
#include "testing/temp_dir.h"
#include "tunnel/connection/supervisor.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;


// Serves WebSocket upgrades on a loopback port it prints ("port=N"), each connection on its own
// thread, numbered from 1. On the first, once the tunnel's handshake frame came and was
// acknowledged, it sends the bytes of the case named on its command line: a frame that breaks the
// protocol, a close with a code, or a close with a request right behind it or before it, in one write. On every connection it prints the code of the close frame it
// is sent ("close N code=C at=T") and when the tunnel ends TCP ("eof N at=T"); it never closes a
// connection itself. T is its monotonic clock in seconds.
constexpr const char* kClosingBrokerScript = R"PY(
import base64, hashlib, socket, struct, sys, threading, time

case = sys.argv[1]
out = threading.Lock()
held = []

def say(line):
    with out:
        print(line, flush=True)

def frame(opcode, payload):
    n = len(payload)
    head = bytes([0x80 | opcode, n]) if n < 126 else bytes([0x80 | opcode, 126]) + struct.pack(">H", n)
    return head + payload

key = b"\x01\x02\x03\x04"
broken = {
    "masked": bytes([0x81, 0x85]) + key + bytes(c ^ key[i % 4] for i, c in enumerate(b"hello")),
    "rsv1": bytes([0xC1, 0x05]) + b"hello",
    "ff-in-text": bytes([0x81, 0x01, 0xFF]),
}

class Reader:
    def __init__(self, conn, rest):
        self.conn, self.buf = conn, rest
    def take(self, n):
        while len(self.buf) < n:
            d = self.conn.recv(65536)
            if not d:
                raise EOFError
            self.buf += d
        got, self.buf = self.buf[:n], self.buf[n:]
        return got
    def frame(self):
        b0, b1 = self.take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self.take(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.take(8))[0]
        mask = self.take(4) if b1 & 0x80 else b"\0\0\0\0"
        return b0 & 0x0F, bytes(c ^ mask[i % 4] for i, c in enumerate(self.take(n)))

def serve(conn, number):
    held.append(conn)
    say("upgrade %d at=%.3f" % (number, time.monotonic()))
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            d = conn.recv(4096)
            if not d:
                raise EOFError
            data += d
        head, rest = data.split(b"\r\n\r\n", 1)
        ws_key = next(l.split(b":", 1)[1].strip() for l in head.split(b"\r\n")
                      if l.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(ws_key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        reader = Reader(conn, rest)
        while True:
            op, data = reader.frame()
            if op == 1 and b'"handshake"' in data:
                break
        conn.sendall(frame(1, b'{"type":"handshake.ack"}'))
        if number == 1:
            request = frame(1, b'{"type":"http.request","requestId":"r","method":"GET","path":"/",'
                               b'"query":"","headers":{},"bodyLength":0}')
            if case == "close-then-request":
                conn.sendall(frame(8, struct.pack(">H", 1000)) + request)
            elif case == "request-then-close":
                conn.sendall(request + frame(8, struct.pack(">H", 1000)))
            elif case in broken:
                conn.sendall(broken[case])
            else:
                conn.sendall(frame(8, struct.pack(">H", int(case.split("-")[1]))))
        while True:
            op, data = reader.frame()
            if op == 8:
                code = struct.unpack(">H", data[:2])[0] if len(data) >= 2 else 0
                say("close %d code=%d at=%.3f" % (number, code, time.monotonic()))
                break
        while conn.recv(65536):
            pass
    except (EOFError, OSError):
        pass
    say("eof %d at=%.3f" % (number, time.monotonic()))

server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
say("port=%d" % server.getsockname()[1])
number = 0
while True:
    conn, _ = server.accept()
    number += 1
    threading.Thread(target=serve, args=(conn, number), daemon=True).start()
)PY";

class ClosingBrokerTest : public TunnelTest {
 protected:
  ~ClosingBrokerTest() override { end_supervisor(); }

  // Starts the broker for `broker_case` and a supervised tunnel to it; false when either does not
  // come up.
  bool start(const std::string& broker_case) {
    if (!std::filesystem::exists(kPython)) {
      ADD_FAILURE() << "no " << kPython;
      return false;
    }
    script_dir.write("broker.py", kClosingBrokerScript);
    python.emplace(kPython);
    python->args({(script_dir.path() / "broker.py").string(), broker_case}).start();
    if (!python->wait_for_output("port=", 60s)) return false;
    const std::string out = python->stdout_so_far();
    auto c = config();
    c.cloud_api_base_url = "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(out.find("port=") + 5)));
    auto first = start_tunnel_blocking(runtime, c);
    if (!first) {
      ADD_FAILURE() << first.error().to_string();
      return false;
    }
    tunnel = std::make_shared<TunnelSlot>();
    stop = std::make_shared<StopFlag>();
    tunnel->tunnel = std::move(*first);
    // The supervisor's own timings: a look each second, a back-off of a second after a tunnel ends.
    TunnelSupervisor::run(std::make_shared<TunnelSupervisor>(runtime, c, tunnel, std::make_shared<PublicUrlSlot>(),
                                                             stop, SupervisorTimings{}, [] {}));
    return true;
  }

  // The time of the broker's line "`what` `number` ...at=T", once it came.
  std::optional<double> broker_time(const std::string& what, int number, std::chrono::seconds timeout = 30s) {
    const std::regex line(what + " " + std::to_string(number) + " .*at=([0-9.]+)");
    std::smatch found;
    python->wait_until(
        [&](const std::string& out, const std::string&) { return std::regex_search(out, found, line); }, timeout);
    const std::string out = python->stdout_so_far();
    if (!std::regex_search(out, found, line)) return std::nullopt;
    return std::stod(found[1]);
  }

  std::optional<int> close_code_sent(int number) {
    if (!broker_time("close", number)) return std::nullopt;
    const std::string out = python->stdout_so_far();
    std::smatch found;
    if (!std::regex_search(out, found, std::regex("close " + std::to_string(number) + " code=([0-9]+)"))) {
      return std::nullopt;
    }
    return std::stoi(found[1]);
  }

  void end_supervisor() {
    if (!stop) return;
    stop->stop = true;
    eventually([&] { return logs.contains("tunnel reconnect supervisor stopped"); });
    std::optional<TunnelHandle> last;
    {
      std::lock_guard lock(tunnel->mu);
      last = std::move(tunnel->tunnel);
    }
    if (last) last->shutdown();
    stop.reset();
    python->stop();
  }

  velk::testing::TempDir script_dir;
  std::optional<velk::testing::DaemonProcess> python;
  std::shared_ptr<TunnelSlot> tunnel;
  std::shared_ptr<StopFlag> stop;
};

struct EndCase {
  const char* broker_case;
  int close_code;       // the tunnel's close frame
  const char* fault;    // the log line naming it, where the tunnel failed the connection
  bool forwarded = false;  // a request that came with the close went to the local app (none listens)
};

// RFC 6455 7.1.7: a client that fails the connection closes it; 7.1.1: after the closing
// handshake it may close TCP itself once the server has had a reasonable time to. Either way the
// broker, which never closes, sees TCP end within 5 s of the tunnel's close frame, and the
// supervisor has a new tunnel up within 7 s of it. A frame the broker sends after its close is
// never read, however close behind it comes (one before it is).
TEST_F(ClosingBrokerTest, TheTunnelEndsTcpSoonAfterItsCloseAndComesBack) {
  const EndCase cases[] = {
      {"masked", 1002, "fault=The WebSocket frame was masked close_code=1002"},
      {"rsv1", 1002, "fault=The WebSocket frame contained illegal reserved bits close_code=1002"},
      {"ff-in-text", 1007, "fault=The WebSocket frame payload was not valid utf8 close_code=1007"},
      {"close-1000", 1000, nullptr},
      {"close-then-request", 1000, nullptr},
      {"request-then-close", 1000, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker_case);
    ASSERT_TRUE(start(c.broker_case)) << (python ? python->stderr_so_far() : "");
    EXPECT_EQ(close_code_sent(1), c.close_code) << python->stdout_so_far();
    const auto closed = broker_time("close", 1);
    const auto ended = broker_time("eof", 1);
    const auto back = broker_time("upgrade", 2);
    ASSERT_TRUE(closed && ended && back) << python->stdout_so_far();
    EXPECT_LE(*ended - *closed, 5.0) << python->stdout_so_far();
    EXPECT_LE(*back - *closed, 7.0) << python->stdout_so_far();
    RecordProperty(std::string(c.broker_case) + "_tcp_end_s", std::to_string(*ended - *closed));
    RecordProperty(std::string(c.broker_case) + "_back_s", std::to_string(*back - *closed));
    // The broker may see the close and the end before the daemon's line about them is written.
    const std::string said = c.fault ? "tunnel peer broke the WebSocket protocol; closing application_id=app-1 " +
                                           std::string(c.fault)
                                     : std::string("tunnel WebSocket closed by peer application_id=app-1");
    EXPECT_TRUE(eventually([&] { return logs.contains(said); })) << logs.text();
    // The reader stopped at the close: what it did not take by then it never takes.
    if (c.forwarded) {
      EXPECT_TRUE(eventually([&] { return logs.contains("local app fetch failed"); })) << logs.text();
    } else {
      EXPECT_FALSE(logs.contains("local app fetch failed")) << logs.text();
    }
    end_supervisor();
    logs.clear();
  }
}

// RFC 6455 7.4.2: a close may carry 1000-1003, 1007-1011, the codes registered since (1012-1014)
// and 3000-4999; anything else fails the connection with 1002. A close the tunnel takes is
// answered with its code, but 1014, which Beast does not know, with 1000.
TEST_F(ClosingBrokerTest, CloseCodesAreTakenOrRefusedAsTheRfcSays) {
  const std::map<std::string, int> answered = {
      {"close-1014", 1000}, {"close-3000", 3000}, {"close-4999", 4999},
      {"close-1015", 1002}, {"close-5000", 1002}, {"close-65535", 1002},
  };
  for (const auto& [broker_case, code] : answered) {
    SCOPED_TRACE(broker_case);
    ASSERT_TRUE(start(broker_case)) << (python ? python->stderr_so_far() : "");
    EXPECT_EQ(close_code_sent(1), code) << python->stdout_so_far();
    EXPECT_TRUE(broker_time("eof", 1)) << python->stdout_so_far();
    // The broker may see the close and the end before the daemon's line about them is written: a
    // refusal's line is waited for, and its absence is told once the supervisor has ended.
    if (code == 1002) {
      EXPECT_TRUE(eventually([&] { return logs.contains("tunnel peer broke the WebSocket protocol; closing"); }))
          << logs.text();
    }
    end_supervisor();
    if (code != 1002) {
      EXPECT_FALSE(logs.contains("tunnel peer broke the WebSocket protocol; closing")) << logs.text();
    }
    logs.clear();
  }
}

}  // namespace
}  // namespace velk::tunnel
