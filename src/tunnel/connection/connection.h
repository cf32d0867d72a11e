#pragma once
// One tunnel: start_tunnel signs the WebSocket upgrade, connects to the cloud's tunnel broker,
// sends the handshake frame and waits briefly for the acknowledgement with the public URL; then
// the tunnel's reader serves it (frames to handle_text_frame, the heartbeat's pings, the idle
// limit) until it is cancelled, closed, broken or idle.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/wire/tunnel_error.h"
#include "tunnel/wire/socket_backlog.h"

namespace velk::tunnel {

class TunnelRuntime;

struct TunnelTimings {
  std::chrono::milliseconds ack_wait{2'000};        // acknowledgement after the handshake frame
  // Silence after which the reader ends the tunnel; a send that moves nothing for as long ends it too.
  std::chrono::milliseconds idle_limit{60'000};
  // A send that moves nothing for this long while the tunnel holds room of the process's shared
  // pool that another tunnel waits for ends the tunnel, giving the room back.
  std::chrono::milliseconds pool_hold_limit{5'000};
  std::chrono::milliseconds ping_interval{15'000};  // heartbeat period; the first ping goes out at once
  std::chrono::milliseconds connect_limit{15'000};  // connect, TLS and upgrade of one attempt together
  ForwardingLimits forwarding{};                    // the forwarding client's two 30 s limits
  // What the socket may hold unsent before the tunnel's next frame waits (socket_backlog.h): asked
  // of the kernel, or where it refuses the option (or `kernel_holds_unsent` is false), kept by the
  // tunnel itself.
  std::size_t unsent_limit = kUnsentLowWater;
  bool kernel_holds_unsent = true;
};

// The largest WebSocket message the tunnel reads: a request frame carries its whole body in Base64.
inline constexpr std::size_t kTunnelMessageLimit = 64 * 1024 * 1024;

struct TunnelClientConfig {
  std::string cloud_api_base_url;
  std::string application_id;
  std::string device_id;
  std::string device_credential;
  // Consulted at the start of every attempt; a text it returns (even an empty one) is the credential.
  std::function<std::optional<std::string>()> credential_provider;
  std::uint16_t local_port = 0;  // the application's local server on 127.0.0.1
  TunnelTimings timings{};
  // Where large answers keep what passes the tunnel's window until their turn (answer_spill.h): the
  // daemon's runtime folder. Without one they stream as their brokers take them.
  std::filesystem::path answer_spill_folder;
};

class TunnelConnection;  // the running tunnel, private to the library

// One running tunnel. Dropping it cancels the reader without waiting; it must not outlive its runtime.
class TunnelHandle {
 public:
  TunnelHandle(std::string application_id, std::optional<std::string> public_url,
               std::shared_ptr<TunnelConnection> connection);
  TunnelHandle(TunnelHandle&&) noexcept;
  TunnelHandle& operator=(TunnelHandle&&) noexcept;
  ~TunnelHandle();

  const std::string& application_id() const { return application_id_; }
  // The acknowledgement's "publicUrl"; none without an acknowledgement in time or without a URL.
  const std::optional<std::string>& public_url() const { return public_url_; }

  // True once the reader has ended; never blocks.
  bool is_finished() const;
  // Cancels the reader and waits until it has ended: it handles no frame from then on, and ends at
  // once whatever the peer does. Frames still queued drain in the background until the socket is
  // reset, 10 s after the cancel at the latest. Not from a thread of the tunnel runtime.
  void shutdown();
  // Cancels the reader; `done` runs once it has ended (at once when it already has).
  void async_shutdown(std::function<void()> done);

 private:
  void cancel();
  std::string application_id_;
  std::optional<std::string> public_url_;
  std::shared_ptr<TunnelConnection> connection_;
};

// One attempt; `done` gets the handle or the error, on a thread of the runtime. The credential
// provider runs on the calling thread. A failed attempt leaves no socket and no task behind.
void start_tunnel(TunnelRuntime& runtime, TunnelClientConfig config,
                  std::function<void(TunnelResult<TunnelHandle>)> done);

// The same, waiting for the outcome. Not from a thread of the tunnel runtime.
TunnelResult<TunnelHandle> start_tunnel_blocking(TunnelRuntime& runtime, TunnelClientConfig config);

}  // namespace velk::tunnel
