// The local app server: a Beast HTTP/1.1 server on 127.0.0.1 that accepts within the connection
// caps and hands each connection to one worker. A connection reads its requests and writes its
// answers in local_app_connection.cpp, and answers them from the project folder in
// local_app_answers.cpp.
#include "tunnel/local_server/local_app_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/device_error.h"
#include "daemon/foundation/log.h"
#include "tunnel/local_server/local_app_server_parts.h"
#include "tunnel/local_server/loopback_peers.h"
#include "tunnel/wire/socket_backlog.h"

namespace velk::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace log = daemon::foundation::log;
using daemon::foundation::FileDescriptor;
using daemon::foundation::LookupMode;
using tcp = asio::ip::tcp;

namespace {

using local_server_parts::g_connections;
using local_server_parts::g_servers;
using local_server_parts::ServedState;

bool transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

}  // namespace

// The serving task: accepts until stopped or broken, then marks itself ended.
class LocalAppServer : public std::enable_shared_from_this<LocalAppServer> {
 public:
  LocalAppServer(TunnelRuntime& runtime, tcp::acceptor acceptor, std::shared_ptr<ServedState> served,
                 std::uint16_t port)
      : runtime_(runtime),
        strand_(asio::make_strand(acceptor.get_executor())),
        acceptor_(std::move(acceptor)),
        retry_(strand_),
        served_(std::move(served)),
        port_(port) {}

  std::uint16_t port() const { return port_; }

  void start() {
    g_servers.fetch_add(1);
    asio::post(strand_, [self = shared_from_this()] { self->accept(); });
  }

  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->ended_) return;
      log::event(log::Level::Info, kLocalServerTarget, "local app server received shutdown signal");
      self->end();
    });
  }

  void on_ended(std::function<void()> done) {
    {
      std::lock_guard lock(mu_);
      if (!ended_flag_) {
        waiters_.push_back(std::move(done));
        return;
      }
    }
    done();
  }

 private:
  void accept() {
    if (ended_) return;
    // A worker runs its context on one thread, so a connection's handlers never run at once and
    // need no strand, whose hand-offs would cost a queue round per step.
    acceptor_.async_accept(runtime_.next_context().get_executor(),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             if (self->ended_) return;
                             if (!ec) {
                               beast::error_code ignored;
                               const auto note = self->note_of(socket);
                               if (!note.noted && !self->admits_another()) {
                                 // Accepted and closed at once: the backlog does not fill with them either.
                                 socket.close(ignored);
                                 return self->accept();
                               }
                               // Whole chunks are written; a last short one must not wait for an ACK.
                               socket.set_option(tcp::no_delay(true), ignored);
                               // A client that reads slowly leaves the answer in the file, not the kernel.
                               limit_local_unsent(socket.native_handle());
                               std::make_shared<local_server_parts::Connection>(
                                   self->onto_worker(std::move(socket), note.worker), self->served_, !note.noted)
                                   ->start();
                               return self->accept();
                             }
                             if (transient_accept_error(ec)) {
                               self->retry_.expires_after(std::chrono::milliseconds(100));
                               return self->retry_.async_wait([self](beast::error_code) { self->accept(); });
                             }
                             log::event(log::Level::Warn, kLocalServerTarget, "local app server exited with error",
                                        {{"error", ec.message()}});
                             self->end();
                           });
  }

  // The note of a forwarding client of this process for the connection, if it made one.
  static loopback_peers::Note note_of(const tcp::socket& socket) {
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return {};
    return loopback_peers::take(peer.address().to_string(), peer.port());
  }

  // Any other connection is admitted within this server's share of the process's budget (an even
  // part for each server, at most its own cap) and within the budget itself, so clients holding
  // one server's connections leave the others theirs.
  bool admits_another() const {
    const std::size_t budget = local_connection_budget();
    const std::size_t share = std::max<std::size_t>(budget / std::max<std::size_t>(g_servers.load(), 1), 1);
    return served_->connections.load() < std::min(served_->limits.connections, share) &&
           g_connections.load() < budget;
  }

  // A connection of a forwarding client of this runtime goes onto the client's worker, as it
  // asked; any other stays where it was accepted.
  tcp::socket onto_worker(tcp::socket socket, asio::io_context* worker) {
    if (worker == nullptr || !runtime_.runs(*worker)) return socket;
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return socket;
    tcp::socket moved(worker->get_executor());
    const auto protocol = peer.protocol();
    const auto fd = socket.release(ec);
    if (ec) return socket;
    moved.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return moved;
  }

  void end() {
    ended_ = true;
    g_servers.fetch_sub(1);
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      ended_flag_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w();
  }

  TunnelRuntime& runtime_;
  asio::strand<asio::any_io_executor> strand_;  // on the acceptor's worker
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<ServedState> served_;
  std::uint16_t port_;
  bool ended_ = false;  // on the strand
  std::mutex mu_;
  bool ended_flag_ = false;
  std::vector<std::function<void()>> waiters_;
};

LocalAppServerHandle::LocalAppServerHandle(std::shared_ptr<LocalAppServer> server) : server_(std::move(server)) {}
LocalAppServerHandle::LocalAppServerHandle(LocalAppServerHandle&&) noexcept = default;
LocalAppServerHandle& LocalAppServerHandle::operator=(LocalAppServerHandle&& other) noexcept {
  if (this != &other) {
    signal_stop();
    server_ = std::move(other.server_);
  }
  return *this;
}
LocalAppServerHandle::~LocalAppServerHandle() { signal_stop(); }

void LocalAppServerHandle::signal_stop() {
  if (server_) server_->stop();
}

std::uint16_t LocalAppServerHandle::port() const { return server_ ? server_->port() : 0; }

std::string LocalAppServerHandle::local_addr() const { return "127.0.0.1:" + std::to_string(port()); }

void LocalAppServerHandle::shutdown() {
  std::promise<void> ended;
  async_shutdown([&ended] { ended.set_value(); });
  ended.get_future().wait();
}

void LocalAppServerHandle::async_shutdown(std::function<void()> done) {
  if (!server_) return done();
  auto server = std::move(server_);
  server->stop();
  server->on_ended(std::move(done));
}

ServedFolder served_folder_at(const fs::path& project_dir) {
  return ServedFolder{[project_dir](LookupMode mode) {
                        auto out = daemon::foundation::open_folder_resolved(AT_FDCWD, project_dir.c_str(), 0, mode);
                        if (out.fd || !daemon::foundation::openat2_refused_here(out.error)) return out;
                        // No openat2 here: the same open, plainly (a worker's gave "would wait").
                        out.fd = FileDescriptor(::open(project_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                        out.error = out.fd ? 0 : errno;
                        return out;
                      },
                      project_dir};
}

std::size_t local_connection_budget() {
  static const std::size_t budget = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 16;
    return std::max<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, 1);
  }();
  return budget;
}

std::uint64_t local_answer_chunks_made() { return local_server_parts::g_chunks_made.load(std::memory_order_relaxed); }

TunnelResult<LocalAppServerHandle> start_local_app_server(TunnelRuntime& runtime, fs::path project_dir,
                                                          std::uint16_t port) {
  return start_local_app_server(runtime, served_folder_at(project_dir), port);
}

TunnelResult<LocalAppServerHandle> start_local_app_server(TunnelRuntime& runtime, ServedFolder folder,
                                                          std::uint16_t port, LocalAppServerLimits limits) {
  const std::string address_text = "127.0.0.1:" + std::to_string(port);
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4("127.0.0.1", ec);
  if (ec) return std::unexpected(TunnelError::config("invalid local bind address: " + ec.message()));
  const tcp::endpoint endpoint(address, port);
  tcp::acceptor acceptor(runtime.next_context());
  const auto os_text = [](const beast::error_code& e) { return common::os_error_text(e.value()); };
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(
        TunnelError::config("failed to bind local app server to " + address_text + ": " + os_text(ec)));
  }
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(TunnelError::config("failed to read local app server address: " + os_text(ec)));
  auto served = std::make_shared<ServedState>();
  served->runtime = &runtime;
  served->blocking = runtime.blocking_queue();
  const fs::path shown = folder.path;
  served->folder = std::move(folder);
  served->limits = limits;
  auto server = std::make_shared<LocalAppServer>(runtime, std::move(acceptor), std::move(served), bound.port());
  server->start();
  log::event(log::Level::Info, kLocalServerTarget, "started local app server",
             {{"project_dir", shown.string()}, {"local_addr", "127.0.0.1:" + std::to_string(bound.port())}});
  return LocalAppServerHandle(std::move(server));
}

}  // namespace velk::tunnel
