#pragma once
// A fake of the cloud's tunnel broker, reached through the fake cloud's upgrade route
// "GET /api/v1/tunnel/devices/{}/connect". It speaks WebSocket itself (written apart from the
// device's client), records each upgrade and every frame with its arrival time, and acts from a
// script: how to answer the upgrade, then steps such as "send the acknowledgement", "wait for
// the handshake frame", "send a ping", "close", "drop the TCP connection".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_cloud.h"

namespace velk::testing {

struct BrokerFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;
  std::chrono::steady_clock::time_point at;
  // Of a text or binary message, the payload length of each of its frames, in order.
  std::vector<std::size_t> fragments;
};

struct BrokerStep {
  enum class Kind { Text, Binary, Ping, Close, Drop, Pause, AwaitFrames };
  Kind kind = Kind::Text;
  std::string payload;
  std::chrono::milliseconds duration{0};
  std::size_t frames = 0;

  static BrokerStep text(std::string text);
  // {"type":"handshake.ack","publicUrl":...}; a null URL without one.
  static BrokerStep ack(std::optional<std::string> public_url);
  static BrokerStep binary(std::string bytes);
  static BrokerStep ping(std::string payload);  // a WebSocket ping
  static BrokerStep close();                    // a close frame; the broker then waits for the device's
  static BrokerStep drop();                     // the TCP connection closed at once
  static BrokerStep pause(std::chrono::milliseconds duration);
  // Until this many frames have come in; with `at_most`, no longer than that.
  static BrokerStep await_frames(std::size_t count, std::chrono::milliseconds at_most = {});
};

struct BrokerScript {
  // 101 upgrades; another status answers the upgrade with it; 0 accepts TCP and never answers.
  int upgrade_status = 101;
  std::vector<BrokerStep> steps = {BrokerStep::await_frames(1), BrokerStep::ack("https://app.example/")};
  bool answer_pings = true;  // {"type":"ping"} text frames get {"type":"pong"}
  // The broker stops reading once this many bytes have come in after the upgrade, as a peer
  // whose reader hangs; it goes on sending its steps, and notices the device closing. Its receive
  // buffer is kept small then, so that what the device sends soon has nowhere to go.
  std::optional<std::size_t> read_limit;
  // With a read limit: the broker reads again, without a limit, once it has not read for this long.
  std::optional<std::chrono::milliseconds> stall_for;
  // With a read limit, while it reads no more: it takes `trickle_bytes` every this long, as a peer
  // that wakes now and then, so that its device sees a send under way still move.
  std::optional<std::chrono::milliseconds> trickle_every;
  std::size_t trickle_bytes = 128 * 1024;
  // The broker reads at most this many bytes a second, as a peer on a slow uplink; its receive
  // buffer is kept small then too.
  std::optional<std::size_t> read_rate;
  // With a read rate: the broker reads in bursts this far apart, each what the rate allows for the
  // time between them (16 KiB every 3.5 s), as a peer that wakes up now and then to read.
  std::optional<std::chrono::milliseconds> read_every;
  // At the device's end of stream (its half-close) the broker reads no more but keeps its side
  // open, until the device hangs up for good or the broker stops.
  bool hold_after_end_of_stream = false;
};

struct BrokerSession {
  FakeCloudRequest upgrade;  // as the fake cloud recorded it, signature check included
  bool nonce_well_formed = false;  // 32 hex digits of a UUID version 4
  std::vector<BrokerFrame> frames;
  std::chrono::steady_clock::time_point upgraded_at;
  bool reading_stopped = false;  // the script's read limit was reached
  std::size_t bytes_read = 0;    // after the upgrade, by a reader with a rate
  bool ended = false;            // the connection is over
  // When the broker first saw the device end the connection (its close or a reset), at the latest
  // as it ended; a reader with a rate sees it as it comes, before the bytes still unread ahead of it.
  std::optional<std::chrono::steady_clock::time_point> hung_up_at;
  // Why the first frame that broke WebSocket's framing rules was refused (a client's frame
  // unmasked, an unknown opcode, a control frame too long, ...); the broker stops reading there.
  std::optional<std::string> frame_error;

  std::vector<std::string> texts() const;  // the text frames, in order
};

class FakeTunnelBroker {
 public:
  FakeTunnelBroker();
  ~FakeTunnelBroker();
  FakeTunnelBroker(const FakeTunnelBroker&) = delete;
  FakeTunnelBroker& operator=(const FakeTunnelBroker&) = delete;

  // The script of the next upgrade (queued in order); without one, the default script.
  void script(BrokerScript script);
  void set_default_script(BrokerScript script);
  // From now on each text frame is recorded as what `condense` makes of it, and the buffer it was
  // read into serves the next frame: for loads of large frames, whose bytes matter less than
  // what they say, so that the broker keeps up with them.
  void condense_texts(std::function<std::string(std::string_view text)> condense);

  std::vector<BrokerSession> sessions() const;
  std::size_t session_count() const;
  // Waits until `ready` holds for the sessions (checked on every change); false after `timeout`.
  bool wait_for(const std::function<bool(const std::vector<BrokerSession>&)>& ready,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Sends a text frame on a live session (index in arrival order); false when it is gone.
  bool send_text(std::size_t session, const std::string& text);
  // The same, the frame's bytes sent `piece` at a time, `gap` apart: a large message on a slow link.
  bool send_text_in_pieces(std::size_t session, const std::string& text, std::size_t piece,
                           std::chrono::milliseconds gap);
  // The same for a WebSocket ping, and for a close frame (the broker then waits for the device's).
  bool send_ping(std::size_t session, const std::string& payload);
  bool send_close(std::size_t session);
  // A session whose script's read limit stopped its reading reads on, without a limit; false when
  // it is gone.
  bool resume_reading(std::size_t session);
  // What the broker's socket of a live session holds not yet taken by the device (SIOCOUTQ); none
  // when it is gone or the kernel does not say. A sender blocked in a full socket wakes only once
  // much of it drained, so a falling count is the device reading though no send returned.
  std::optional<std::size_t> unsent(std::size_t session) const;

  // For the fake cloud: serves one upgrade request on its connection until the session ends.
  void serve_upgrade(int fd, const FakeCloudRequest& request);
  // Ends every session and wait; called by the fake cloud before it stops.
  void stop();

 private:
  struct Live;
  bool send(std::size_t session, unsigned char opcode, std::string_view payload);
  std::shared_ptr<Live> live_session(std::size_t session) const;
  void record(std::size_t index, BrokerFrame frame);
  void run_steps(Live& live, std::size_t index, const BrokerScript& script);
  void read_frames(Live& live, std::size_t index, const BrokerScript& script);
  bool pause_for(std::chrono::milliseconds duration, const Live& live);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<BrokerScript> scripts_;
  std::function<std::string(std::string_view)> condense_;
  BrokerScript default_script_;
  std::vector<BrokerSession> sessions_;
  std::map<std::size_t, std::shared_ptr<Live>> live_;
};

}  // namespace velk::testing
