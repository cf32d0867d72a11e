// The local app server: a Beast HTTP/1.1 server on 127.0.0.1, each connection on one worker. Files
// go out in fixed-size chunks, so memory per connection stays bounded whatever the file's size;
// the chunk buffer exists only while a file is being sent (besides one page buffer per thread
// that checks index pages, see t_page_start). Work of unbounded size (a folder's
// listing, a large index candidate) and any step that would wait for the disk or a file system's
// server run on a blocking thread, which hands the result back to the connection's worker; a small
// file it read whole it sends itself first, so the client need not wait for the worker.
#include "tunnel/local_app_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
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
#include "tunnel/loopback_peers.h"
#include "tunnel/static_site.h"
#include "tunnel/tunnel_runtime.h"

namespace velk::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace log = daemon::foundation::log;
using daemon::foundation::FileDescriptor;
using daemon::foundation::FolderOpening;
using daemon::foundation::LookupMode;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// The most of a refused request's body that is read and dropped before its connection closes:
// more than a tunnelled request can carry.
constexpr std::size_t kDrainBytes = 64 * 1024 * 1024;
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// A worker's buffer for the index pages it checks, made on first need. Made and let go on the
// worker, as chunks are, not on a blocking thread: memory freed on another thread than the one
// that made it costs the allocator far more.
thread_local std::unique_ptr<char[]> t_page_start;

// Every connection of every local server of the process, against local_connection_budget(); the
// forwarding clients' own connections are not among them.
std::atomic<std::size_t> g_connections{0};
// The local servers accepting, which share the budget.
std::atomic<std::size_t> g_servers{0};

// What a server's connections share. It outlives the server while any of its connections runs.
struct ServedState {
  TunnelRuntime* runtime = nullptr;
  std::shared_ptr<TunnelRuntime::BlockingQueue> blocking;  // the application's own queue
  ServedFolder folder;
  LocalAppServerLimits limits;
  std::atomic<std::size_t> connections{0};
};

// One accepted connection: requests in order, each answered in full before the next is read.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `counted`: one of the connections the caps hold, not a forwarding client's own.
  Connection(tcp::socket socket, std::shared_ptr<ServedState> served, bool counted)
      : stream_(std::move(socket)), served_(std::move(served)), counted_(counted) {
    if (!counted_) return;
    served_->connections.fetch_add(1);
    g_connections.fetch_add(1);
  }
  ~Connection() {
    if (!counted_) return;
    served_->connections.fetch_sub(1);
    g_connections.fetch_sub(1);
  }

  void start() { read_head(); }

 private:
  // The whole request (head and body) must arrive within the head limit from its first byte.
  void read_head() {
    parser_.emplace();
    // A body's length is checked once its method is known: a refused one is not read anyway.
    parser_->body_limit(boost::none);
    request_deadline_ = std::chrono::steady_clock::now() + served_->limits.request_head;
    // A head already here whole, as most are, is taken at once: no timer, no other turn.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (!ec && parser_->is_header_done()) return on_head();
      if (ec && ec != http::error::need_more) return close();
    }
    stream_.expires_at(request_deadline_);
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
      refused_ = true;
      return send_text(405, "", {{"allow", "GET, HEAD"}});
    }
    parser_->body_limit(1024 * 1024);
    // Most requests have no body: they are answered without another turn of the worker.
    if (parser_->is_done()) return answer();
    stream_.expires_at(request_deadline_);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->answer();
    });
  }

  // The folder is opened again, once per request, and a file or the index page found with a few
  // lookups on the worker, all from the kernel's caches; a listing, a lookup the caches do not
  // hold and a read that would wait for the disk go to the application's queue on the blocking
  // threads, which hands the answer back. A cached small file or "/" thus costs no trip between
  // threads.
  void answer() {
    const auto& request = parser_->get();
    keep_alive_ = request.keep_alive();
    head_only_ = request.method() == http::verb::head;
    std::string target(request.target().data(), request.target().size());
    FolderOpening folder = open_folder(LookupMode::CachedOnly);
    TreeFindings found;
    if (!folder.would_wait) {
      // An index page is checked by reading it, into the worker's page buffer: a page found there
      // goes out from it, the connection taking the buffer over as its chunk.
      if (!t_page_start) t_page_start = std::make_unique<char[]>(kChunk);
      if (auto quick = quick_answer(ProjectTree::over(folder.fd.get(), LookupMode::CachedOnly), target, &found,
                                    {t_page_start.get(), kChunk})) {
        if (quick->kind == RequestAnswer::Kind::Placeholder) return send_placeholder();
        if (quick->start_read > 0) chunk_ = std::move(t_page_start);
        if (head_only_) return send_file(std::move(quick->file), quick->content_type, std::nullopt);
        if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
        if (auto first = start_of(*quick, false)) return send_file(std::move(quick->file), quick->content_type, first);
        // Made here, let go here: the blocking thread reads a small file straight behind its head.
        if (quick->start_read == 0) chunk_.reset();
        return off_worker([self = shared_from_this(), answer = std::move(*quick), spent = OpenedFile{}]() mutable {
          const auto done = self->answer_on_blocking_thread(answer);
          if (done.sent) spent = std::move(answer.file);
          return [self, answer = std::move(answer), done]() mutable {
            if (done.sent) return self->write_rest();
            self->send_file(std::move(answer.file), answer.content_type, done.first);
          };
        });
      }
    }
    off_worker([self = shared_from_this(), target = std::move(target), folder = std::move(folder),
                found = std::move(found), spent = OpenedFile{}]() mutable {
      // What the worker found holds for its folder descriptor only.
      if (folder.would_wait) folder = self->open_folder(LookupMode::Any), found = {};
      if (!t_page_start) t_page_start = std::make_unique<char[]>(kChunk);
      auto answer =
          answer_request(ProjectTree::over(folder.fd.get()), target, found, {t_page_start.get(), kChunk});
      if (answer.start_read > 0) self->chunk_ = std::move(t_page_start);
      const auto done = self->answer_on_blocking_thread(answer);
      // Once sent, closed here after the hand-back: the worker has the next request to read.
      if (done.sent) spent = std::move(answer.file);
      return [self, answer = std::move(answer), done]() mutable {
        if (done.sent) return self->write_rest();
        if (answer.kind == RequestAnswer::Kind::Placeholder) return self->send_placeholder();
        self->send_file(std::move(answer.file), answer.content_type, done.first);
      };
    });
  }

  FolderOpening open_folder(LookupMode mode) const {
    return served_->folder.open ? served_->folder.open(mode) : FolderOpening{};
  }

  // Runs `work` in the application's queue on a blocking thread, then what it gives back on the
  // connection's worker. What `work` holds is let go on the blocking thread after the hand-back.
  template <class Work>
  void off_worker(Work work) {
    // Held by reference: what it holds (an opened file) may not be copied.
    auto held = std::make_shared<Work>(std::move(work));
    served_->runtime->run_blocking(served_->blocking,
                                   [executor = stream_.get_executor(), held] { asio::post(executor, (*held)()); });
  }

  void send_placeholder() {
    chunk_.reset();
    send_text(200, placeholder_page(), {{"content-type", kHtml}});
  }

  // The first chunk of an answer's file in chunk_: already there for an index page, read now for
  // any other file (see read_chunk).
  std::optional<std::size_t> start_of(const RequestAnswer& answer, bool block) const {
    if (answer.start_read > 0) return answer.start_read;
    return read_chunk(answer.file, 0, chunk_.get(), block);
  }

  // Up to a chunk of `file` from `offset`; none when the read fails or the file ends early. Unless
  // it may `block`, only what the page cache holds is read: none as well when that is nothing.
  static std::optional<std::size_t> read_chunk(const OpenedFile& file, std::uint64_t offset, char* into, bool block) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, file.size - offset));
    if (want == 0) return 0;
    iovec vector{into, want};
    ssize_t n = 0;
    do {
      n = ::preadv2(file.fd.get(), &vector, 1, static_cast<off_t>(offset), block ? 0 : RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    return static_cast<std::size_t>(n);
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
    write_rest();
  }

  // What a blocking thread did of an answer: the start of its file read (none for HEAD or where
  // the read failed), and whether the whole answer went out already.
  struct BlockingPart {
    std::optional<std::size_t> first;
    bool sent = false;
  };

  // On a blocking thread, while the connection waits for it (no operation on the socket): a file
  // of at most one chunk is read straight behind its head and goes out in one send that does not
  // wait, so the client is answered without waiting for a worker to wake; the worker then writes
  // what the socket did not take (write_rest). Of a larger file the first chunk is read.
  BlockingPart answer_on_blocking_thread(const RequestAnswer& answer) {
    if (answer.kind != RequestAnswer::Kind::File || head_only_) return {};
    const std::uint64_t size = answer.file.size;
    if (answer.start_read == 0 && size <= kChunk) {
      out_ = head(200, size, {{"content-type", answer.content_type}});
      const std::size_t at = out_.size();
      out_.resize(at + size);
      if (read_chunk(answer.file, 0, out_.data() + at, true) == size) {
        send_now();
        return {size, true};
      }
      out_.clear();
    }
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
    const auto first = start_of(answer, true);
    if (!first || *first != size) return {first, false};
    out_ = head(200, size, {{"content-type", answer.content_type}});
    out_.append(chunk_.get(), *first);
    chunk_.reset();
    send_now();
    return {first, true};
  }

  // Sends what it can of out_ without waiting, from a blocking thread. A failed send leaves it
  // all to the worker's write, which meets the error and closes. All sent, the text is let go
  // here, on the thread that made it (see t_page_start).
  void send_now() {
    ssize_t n = 0;
    do {
      n = ::send(stream_.socket().native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0 && static_cast<std::size_t>(n) == out_.size()) {
      out_ = std::string();
    } else {
      out_.erase(0, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
  }

  // Writes what is left in out_, then takes the next request.
  void write_rest() {
    if (out_.empty()) return next();
    // A client that stops reading ends the connection after the idle limit.
    stream_.expires_after(served_->limits.idle);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->next();
    });
  }

  // `first` is the chunk already read from the start of the file (none for HEAD).
  void send_file(OpenedFile file, std::string_view type, std::optional<std::size_t> first) {
    file_ = std::move(file);
    offset_ = 0;
    out_ = head(200, file_.size, {{"content-type", type}});
    if (head_only_) {
      stream_.expires_after(served_->limits.idle);
      return asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->end_file();
      });
    }
    write_chunk(first);
  }

  // Writes the chunk just read (the first goes out in one write with the head), then has the next
  // one read on a blocking thread.
  void write_chunk(std::optional<std::size_t> read) {
    // The head promised the length; a file that shrank or failed can only end the connection.
    if (!read || (*read == 0 && offset_ < file_.size)) return close();
    if (*read == 0 && out_.empty()) return end_file();
    offset_ += *read;
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(out_), asio::buffer(chunk_.get(), *read)};
    stream_.expires_after(served_->limits.idle);
    asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->out_.clear();
      if (self->offset_ >= self->file_.size) return self->end_file();
      if (auto read = read_chunk(self->file_, self->offset_, self->chunk_.get(), false)) return self->write_chunk(read);
      self->off_worker([self] {
        const auto read = read_chunk(self->file_, self->offset_, self->chunk_.get(), true);
        return [self, read] { self->write_chunk(read); };
      });
    });
  }

  void end_file() {
    file_ = {};
    chunk_.reset();
    next();
  }

  // Between requests the connection may wait for the idle limit; the next request's head limit
  // starts with its first byte.
  void next() {
    if (refused_) return drain();
    if (!keep_alive_) return close();
    out_ = std::string();
    parser_.reset();
    if (buffer_.size() > 0) return read_head();
    buffer_.shrink_to_fit();
    // A client that sent its next request already, as most do, is read at once.
    const auto room = buffer_.prepare(1024);
    ssize_t n = 0;
    do {
      n = ::recv(stream_.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      return read_head();
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return close();
    stream_.expires_after(served_->limits.idle);
    stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  // After a refusal: the answer is out and the write side closed, and what the client still sends
  // of the body is read and dropped until it closes, up to a bound in bytes and in time. Closing
  // with its bytes unread would reset the connection, and a client still sending would lose the
  // answer with it.
  void drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    parser_.reset();
    buffer_.clear();
    stream_.expires_after(served_->limits.request_head);
    drain_some();
  }

  void drain_some() {
    if (drained_ >= kDrainBytes) return close();
    stream_.async_read_some(buffer_.prepare(kChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->drained_ += n;
      self->drain_some();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<ServedState> served_;
  const bool counted_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool refused_ = false;  // answered 405: the unread body is drained before the close
  std::chrono::steady_clock::time_point request_deadline_;  // the whole request's, from its first byte
  std::size_t drained_ = 0;
  std::string out_;
  OpenedFile file_;
  std::uint64_t offset_ = 0;
  std::unique_ptr<char[]> chunk_;
};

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
                               std::make_shared<Connection>(self->onto_worker(std::move(socket), note.worker),
                                                            self->served_, !note.noted)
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
                        return daemon::foundation::open_folder_resolved(AT_FDCWD, project_dir.c_str(), 0, mode);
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
