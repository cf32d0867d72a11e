// The local app server: a Beast HTTP/1.1 server on 127.0.0.1, one strand per connection. Files
// go out in fixed-size chunks, so memory per connection stays bounded whatever the file's size.
#include "tunnel/local_app_server.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <future>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/device_error.h"
#include "daemon/foundation/log.h"
#include "tunnel/static_site.h"
#include "tunnel/tunnel_runtime.h"

namespace velk::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace log = daemon::foundation::log;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// One accepted connection: requests in order, each answered in full before the next is read.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, fs::path project_dir, fs::path real_root)
      : stream_(std::move(socket)), project_dir_(std::move(project_dir)), real_root_(std::move(real_root)) {}

  void start() { read_head(); }

 private:
  void read_head() {
    parser_.emplace();
    parser_->body_limit(1024 * 1024);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->on_head();
    });
  }

  void on_head() {
    const auto method = parser_->get().method();
    if (method != http::verb::get && method != http::verb::head) {
      // The body is not read; the connection ends after the answer.
      keep_alive_ = false;
      head_only_ = false;
      return send_text(405, "", {{"allow", "GET, HEAD"}});
    }
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->answer();
    });
  }

  void answer() {
    const auto& request = parser_->get();
    keep_alive_ = request.keep_alive();
    head_only_ = request.method() == http::verb::head;
    std::string_view path(request.target().data(), request.target().size());
    path = path.substr(0, path.find('?'));
    if (path.empty()) path = "/";
    // The folder is opened afresh for every request: a folder replaced by a link serves nothing.
    const auto tree = ProjectTree::open(project_dir_, real_root_);
    if (path == "/") return answer_index(tree);
    std::size_t skip = 0;
    while (skip < path.size() && path[skip] == '/') ++skip;
    const std::string_view rest = path.substr(skip);
    if (!tree || has_parent_segment(rest)) return answer_index(tree);
    ProjectTree::FileState why{};
    auto file = tree->open_file(tree->serve_root() / fs::path(rest), &why);
    if (file) {
      const auto extension = path_extension(rest);
      return send_file(std::move(*file), mime_type_for_extension(extension ? *extension : ""));
    }
    if (why == ProjectTree::FileState::Unreadable) return send_text(200, placeholder_page(), {{"content-type", kHtml}});
    answer_index(tree);
  }

  void answer_index(const std::optional<ProjectTree>& tree) {
    auto page = tree ? tree->index_page() : std::nullopt;
    if (page) return send_file(std::move(*page), kHtml);
    send_text(200, placeholder_page(), {{"content-type", kHtml}});
  }

  std::string head(int status, std::uint64_t length, std::vector<std::pair<std::string_view, std::string_view>> fields) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    for (const auto& [name, value] : fields) {
      text.append(name).append(": ").append(value).append("\r\n");
    }
    text += "content-length: " + std::to_string(length) + "\r\n";
    if (!keep_alive_) text += "connection: close\r\n";
    return text + "\r\n";
  }

  void send_text(int status, std::string_view body,
                 std::vector<std::pair<std::string_view, std::string_view>> fields) {
    out_ = head(status, body.size(), std::move(fields));
    if (!head_only_) out_.append(body);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->next();
    });
  }

  void send_file(OpenedFile file, std::string_view type) {
    file_ = std::move(file);
    offset_ = 0;
    out_ = head(200, file_.size, {{"content-type", type}});
    if (head_only_) {
      return asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->end_file();
      });
    }
    send_chunk();
  }

  // The next chunk of the file; the first goes out in one write with the head.
  void send_chunk() {
    if (offset_ >= file_.size && out_.empty()) return end_file();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file_.size - offset_));
    ssize_t n = 0;
    if (want > 0) {
      do {
        n = ::pread(file_.fd.get(), chunk_.data(), want, static_cast<off_t>(offset_));
      } while (n < 0 && errno == EINTR);
      // The head promised the length; a file that shrank or failed can only end the connection.
      if (n <= 0) return close();
      offset_ += static_cast<std::uint64_t>(n);
    }
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(out_),
                                                       asio::buffer(chunk_.data(), static_cast<std::size_t>(n))};
    asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->out_.clear();
      self->send_chunk();
    });
  }

  void end_file() {
    file_ = {};
    next();
  }

  void next() {
    if (!keep_alive_) return close();
    read_head();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  fs::path project_dir_;
  fs::path real_root_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = true;
  bool head_only_ = false;
  std::string out_;
  OpenedFile file_;
  std::uint64_t offset_ = 0;
  std::array<char, kChunk> chunk_{};
};

bool transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

}  // namespace

// The serving task: accepts until stopped or broken, then marks itself ended.
class LocalAppServer : public std::enable_shared_from_this<LocalAppServer> {
 public:
  LocalAppServer(TunnelRuntime& runtime, tcp::acceptor acceptor, fs::path project_dir, std::uint16_t port)
      : runtime_(runtime),
        strand_(asio::make_strand(acceptor.get_executor())),
        acceptor_(std::move(acceptor)),
        retry_(strand_),
        project_dir_(std::move(project_dir)),
        real_root_(ProjectTree::real_root_of(project_dir_)),
        port_(port) {}

  std::uint16_t port() const { return port_; }

  void start() {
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
    acceptor_.async_accept(asio::make_strand(runtime_.next_context()),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             if (self->ended_) return;
                             if (!ec) {
                               // Whole chunks are written; a last short one must not wait for an ACK.
                               beast::error_code ignored;
                               socket.set_option(tcp::no_delay(true), ignored);
                               std::make_shared<Connection>(std::move(socket), self->project_dir_, self->real_root_)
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

  void end() {
    ended_ = true;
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
  fs::path project_dir_;
  fs::path real_root_;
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

TunnelResult<LocalAppServerHandle> start_local_app_server(TunnelRuntime& runtime, fs::path project_dir,
                                                          std::uint16_t port) {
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
  auto server = std::make_shared<LocalAppServer>(runtime, std::move(acceptor), project_dir, bound.port());
  server->start();
  log::event(log::Level::Info, kLocalServerTarget, "started local app server",
             {{"project_dir", project_dir.string()}, {"local_addr", "127.0.0.1:" + std::to_string(bound.port())}});
  return LocalAppServerHandle(std::move(server));
}

}  // namespace velk::tunnel
