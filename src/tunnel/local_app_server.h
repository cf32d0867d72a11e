#pragma once
// The loopback static server of one published application: GET and HEAD of the project folder's
// files on 127.0.0.1, everything else 405. It runs on the tunnel runtime until its handle says stop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tunnel/tunnel_error.h"

namespace velk::tunnel {

class TunnelRuntime;
class LocalAppServer;  // the serving task, private to the library

inline constexpr std::string_view kLocalServerTarget = "velk_tunnel::local_server";

// The running server. Dropping it stops the server without waiting.
class LocalAppServerHandle {
 public:
  explicit LocalAppServerHandle(std::shared_ptr<LocalAppServer> server);
  LocalAppServerHandle(LocalAppServerHandle&&) noexcept;
  LocalAppServerHandle& operator=(LocalAppServerHandle&&) noexcept;
  ~LocalAppServerHandle();

  std::uint16_t port() const;
  // "127.0.0.1:{port}".
  std::string local_addr() const;

  // Stops accepting and waits until the serving task has ended. Not from a thread of the runtime.
  void shutdown();
  // The same; `done` runs once the task has ended (at once when it already has).
  void async_shutdown(std::function<void()> done);

 private:
  void signal_stop();
  std::shared_ptr<LocalAppServer> server_;
};

// Binds 127.0.0.1:`port` (0: the system chooses) and serves `project_dir` on `runtime`. Errors are
// the configuration variant: "failed to bind local app server to {}: {}" and its two siblings.
TunnelResult<LocalAppServerHandle> start_local_app_server(TunnelRuntime& runtime, std::filesystem::path project_dir,
                                                          std::uint16_t port);

}  // namespace velk::tunnel
