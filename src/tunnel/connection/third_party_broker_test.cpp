// The tunnel against a broker whose WebSocket layer is another implementation (Python's
// websockets, as Debian ships it): an upgrade that names what the tunnel never offered fails the
// connection, and frames that break RFC 6455 where Beast lets them pass, or answers them with
// another code, are failed with the code the RFC gives. Where the library will not send a broken
// frame, the script writes its bytes itself after the library's handshake.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/daemon_process.h"
#include "testing/temp_dir.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;


// Serves one WebSocket upgrade on a loopback port it prints ("port=N"). For the case named on
// its command line it names an extension or a subprotocol in its 101, or, once the tunnel's
// handshake frame came and was acknowledged, writes broken frame bytes of its own and then a
// well-formed ping; it
// prints each message it receives ("got ...") and, when the connection ends, the close code it
// was sent ("closed code=N").
constexpr const char* kFrameBreakingBrokerScript = R"PY(
import asyncio, sys
import websockets

case = sys.argv[1]
ping = b'{"type":"ping"}'
broken = {
    # A text message cut inside a character at the end of its first fragment; an empty final one.
    "cut-before-empty-final": bytes([0x01, 0x04]) + b'{"a"'[:2] + b"\xe2\x82" + bytes([0x80, 0x00]),
    # A close with code 1000 and a reason that is not UTF-8.
    "close-reason-not-utf8": bytes([0x88, 0x04, 0x03, 0xE8, 0xFF, 0xFE]),
    # A text frame whose 64-bit length has its top bit set.
    "length-top-bit": bytes([0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 5]) + b"hello",
}
headers = {
    "extension": [("Sec-WebSocket-Extensions", "permessage-deflate")],
    "subprotocol": [("Sec-WebSocket-Protocol", "chat")],
}.get(case, [])

async def handler(ws, path):
    try:
        await ws.recv()
        print("handshake", flush=True)
        await ws.send('{"type":"handshake.ack"}')
        if case in broken:
            ws.transport.write(broken[case] + bytes([0x81, len(ping)]) + ping)
            print("sent", flush=True)
        async for message in ws:
            print("got", message, flush=True)
    except websockets.ConnectionClosed:
        pass
    print("closed code=%s" % ws.close_code, flush=True)

async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, extra_headers=headers, compression=None,
                                ping_interval=None) as server:
        print("port=%d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

class ThirdPartyBrokerTest : public TunnelTest {
 protected:
  // Starts the broker for `broker_case`; false when it does not come up.
  bool start_broker(const std::string& broker_case) {
    if (!std::filesystem::exists(kPython)) return false;
    script_dir.write("broker.py", kFrameBreakingBrokerScript);
    python.emplace(kPython);
    python->args({(script_dir.path() / "broker.py").string(), broker_case}).start();
    if (!python->wait_for_output("port=", 60s)) return false;
    const std::string out = python->stdout_so_far();
    port = std::stoi(out.substr(out.find("port=") + 5));
    return true;
  }

  TunnelClientConfig broker_config() const {
    auto c = config();
    c.cloud_api_base_url = "http://127.0.0.1:" + std::to_string(port);
    return c;
  }

  velk::testing::TempDir script_dir;
  std::optional<velk::testing::DaemonProcess> python;
  int port = 0;
};

TEST_F(ThirdPartyBrokerTest, AnUpgradeNamingWhatTheTunnelNeverOfferedFailsTheConnection) {
  struct Case {
    const char* name;
    const char* named;
  };
  const Case cases[] = {{"extension", "permessage-deflate"}, {"subprotocol", "chat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_broker(c.name)) << (python ? python->stderr_so_far() : "no /usr/bin/python3");
    auto handle = start_tunnel_blocking(runtime, broker_config());
    ASSERT_FALSE(handle) << "the tunnel ran";
    EXPECT_NE(handle.error().to_string().find(c.named), std::string::npos) << handle.error().to_string();
    EXPECT_FALSE(python->stdout_so_far().find("handshake") != std::string::npos) << python->stdout_so_far();
    python->stop();
  }
}

// Each broken frame comes before a well-formed ping: the tunnel fails the connection with the
// code RFC 6455 gives, at the broken frame, so the ping is never read (no pong), and a broken
// message never reaches the reader of the tunnel's messages.
TEST_F(ThirdPartyBrokerTest, FramesBreakingTheProtocolFailTheConnectionWithTheirCode) {
  struct Case {
    const char* name;
    int close_code;
  };
  const Case cases[] = {
      {"cut-before-empty-final", 1007},
      {"close-reason-not-utf8", 1007},
      {"length-top-bit", 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_broker(c.name)) << (python ? python->stderr_so_far() : "no /usr/bin/python3");
    auto handle = start_tunnel_blocking(runtime, broker_config());
    ASSERT_TRUE(handle) << handle.error().to_string();
    ASSERT_TRUE(python->wait_for_output("closed code=", 120s)) << python->stdout_so_far() << python->stderr_so_far();
    const std::string out = python->stdout_so_far();
    EXPECT_NE(out.find("closed code=" + std::to_string(c.close_code) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("pong"), std::string::npos) << out;
    EXPECT_FALSE(logs.contains("ignoring unparseable tunnel frame"));
    EXPECT_TRUE(logs.contains("tunnel peer broke the WebSocket protocol; closing"));
    handle->shutdown();
    python->stop();
    logs.clear();
  }
}

}  // namespace
}  // namespace velk::tunnel
