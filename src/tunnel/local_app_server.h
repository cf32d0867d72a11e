#pragma once
// The loopback static server of one published application: GET and HEAD of the project folder's
// files on 127.0.0.1, everything else 405. It runs on the tunnel runtime until its handle says stop.
// It holds the project folder open for its whole life and never looks the folder up by its path;
// each connection has time limits and each server a cap on its connections, so no local client
// can hold its descriptors or memory for ever.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "daemon/foundation/file_descriptor.h"
#include "tunnel/tunnel_error.h"

namespace velk::tunnel {

class TunnelRuntime;
class LocalAppServer;  // the serving task, private to the library

inline constexpr std::string_view kLocalServerTarget = "velk_tunnel::local_server";

// The project folder a server serves: a descriptor of it that the caller opened and checked
// (O_PATH is enough; none serves the placeholder page for every path), and the path it was named
// by, for the log only.
struct ServedFolder {
  daemon::foundation::FileDescriptor fd;
  std::filesystem::path path;
};

// Opens `project_dir` by its path, links followed, for a caller whose path is trusted; a folder
// that cannot be opened gives a folder without a descriptor.
ServedFolder served_folder_at(const std::filesystem::path& project_dir);

struct LocalAppServerLimits {
  std::chrono::milliseconds request_head{10'000};  // from a request's first byte to its whole head (and body)
  std::chrono::milliseconds idle{30'000};          // a keep-alive connection between requests; each write
  std::size_t connections = 128;                   // open at once; past it a new one is closed at once
};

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

// Binds 127.0.0.1:`port` (0: the system chooses) and serves `folder` on `runtime`. Errors are
// the configuration variant: "failed to bind local app server to {}: {}" and its two siblings.
TunnelResult<LocalAppServerHandle> start_local_app_server(TunnelRuntime& runtime, ServedFolder folder,
                                                          std::uint16_t port, LocalAppServerLimits limits = {});
// The same for the folder at a trusted path (served_folder_at).
TunnelResult<LocalAppServerHandle> start_local_app_server(TunnelRuntime& runtime, std::filesystem::path project_dir,
                                                          std::uint16_t port);

}  // namespace velk::tunnel
