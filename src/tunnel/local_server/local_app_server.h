#pragma once
// The loopback static server of one published application: GET and HEAD of the project folder's
// files on 127.0.0.1, everything else 405. It runs on the tunnel runtime until its handle says stop.
// The project folder is opened afresh for every request, so a folder that a build replaces is
// served again from the next request on; everything below it is opened through that descriptor.
// A worker does only a request's few lookups, from the kernel's caches, and reads what the page
// cache holds, for "/" and the index page as for any file; anything that would wait, folder
// listings and large index candidates run in the application's own queue on the runtime's
// blocking threads. Each
// connection has time limits, each server a cap on its connections and all servers together a
// budget, shared evenly, so no local client can hold the process's descriptors or memory for
// ever; the process's own forwarding clients are admitted outside them (see loopback_peers.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "daemon/foundation/descriptor_paths.h"
#include "tunnel/wire/tunnel_error.h"

namespace velk::tunnel {

class TunnelRuntime;
class LocalAppServer;  // the serving task, private to the library

inline constexpr std::string_view kLocalServerTarget = "velk_tunnel::local_server";

// The project folder a server serves: `open` opens it for one request (O_PATH is enough; an
// invalid descriptor serves the placeholder page for every path), with a few lookups at most, and
// `path` names it in the log only. A worker calls it with LookupMode::CachedOnly and hands the
// request to a blocking thread when it answers `would_wait`; a blocking thread calls it with Any.
struct ServedFolder {
  std::function<daemon::foundation::FolderOpening(daemon::foundation::LookupMode)> open;
  std::filesystem::path path;
};

// Opens `project_dir` by its path on each request, links followed, for a caller whose path is
// trusted.
ServedFolder served_folder_at(const std::filesystem::path& project_dir);

// The connections all local servers of the process may hold together: a quarter of the soft
// open-file limit as it was when first asked.
std::size_t local_connection_budget();

// The chunk buffers the local servers of the process have made for their connections' files so
// far: one for a connection's first file, kept for those after it until the connection closes.
std::uint64_t local_answer_chunks_made();

struct LocalAppServerLimits {
  std::chrono::milliseconds request_head{10'000};  // from a request's first byte to its whole head (and body)
  std::chrono::milliseconds idle{30'000};          // a keep-alive connection between requests; each write
  // Open at once; past it, past an even share of the process's local_connection_budget among the
  // running servers, or past the budget, a new one is closed at once. A forwarding client's own
  // connection is admitted whatever these hold.
  std::size_t connections = 128;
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
