// The forwarding client: Beast HTTP over plain TCP, one coroutine per request on the client's
// context, keep-alive connections pooled per loopback address. An answer of known length is read
// straight into its body in large reads; only a chunked or close-delimited one goes through the
// parser's body reader.
#include "tunnel/forwarding_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/clock.h"
#include "tunnel/loopback_peers.h"

namespace velk::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using daemon::foundation::WaitClock;

namespace {

constexpr auto kPoolIdleLimit = std::chrono::seconds(90);
// A pooled connection idle for less than this is taken without asking the kernel whether the
// server closed it: servers close idle connections after seconds, and a connection found closed
// on use gets a retry on a fresh one anyway.
constexpr auto kPeekAfterIdle = std::chrono::seconds(1);
constexpr std::size_t kPoolMaxIdle = 32;
constexpr std::size_t kHeaderLimit = 64 * 1024;
// What one read of a connection may take: the head and the start of the body in one, and a
// chunked body in pieces this large rather than Beast's 512-byte default for an empty buffer.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// The most one read of a body of known length asks for.
constexpr std::size_t kBodyReadBytes = 1024 * 1024;

// A string body that stops taking bytes once it holds more than the relay cap.
struct CappedStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kResponseCap + 1)));
      ec = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = body_.size() > kResponseCap ? beast::error_code(http::error::body_limit) : beast::error_code{};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using ResponseParser = http::response_parser<CappedStringBody>;

// One keep-alive connection to the local server. Its timer enforces the limits of the request it
// serves; it is not cancelled when a request ends (which would cost a turn of the loop per
// request) but looks, when it fires, at what the connection is doing then.
struct Connection : std::enable_shared_from_this<Connection> {
  enum class Expired { No, SendLimit, OwnLimit };

  explicit Connection(const asio::io_context::executor_type& executor) : socket(executor), timer(executor) {
    buffer.reserve(kReadBufferBytes);
  }
  ~Connection() {
    if (noted_port != 0) loopback_peers::forget(noted_address, noted_port);
    if (open_count) open_count->fetch_sub(1, std::memory_order_relaxed);
  }

  // Watches the limits of a request from now on: the head by `send_by`, everything by `done_by`.
  void watch(WaitClock::time_point send_by, WaitClock::time_point done_by) {
    busy = true;
    head_in = false;
    send_deadline = send_by;
    deadline = done_by;
    expired = Expired::No;
    if (!timer_armed || due() < armed_at) arm();
  }

  WaitClock::time_point due() const { return head_in ? deadline : std::min(send_deadline, deadline); }

  // While the answer waits for room its body is not being read: the client's own limit stops and
  // goes on afterwards with what was left of it.
  WaitClock::duration pause() {
    const auto left = deadline - WaitClock::now();
    deadline = WaitClock::time_point::max();
    return left;
  }
  void resume(WaitClock::duration left) {
    deadline = WaitClock::now() + left;
    if (!timer_armed || due() < armed_at) arm();
  }

  void arm() {
    timer_armed = true;
    armed_at = due();
    const auto generation = ++arms;
    timer.expires_at(armed_at);
    timer.async_wait([weak = weak_from_this(), generation](const beast::error_code& ec) {
      auto self = weak.lock();
      if (!self || generation != self->arms) return;
      self->timer_armed = false;
      if (ec || !self->busy) return;
      const auto now = WaitClock::now();
      // The client's own limit started a moment earlier: when both have passed, it is the one
      // that counts.
      if (now >= self->deadline) {
        self->expired = Expired::OwnLimit;
      } else if (!self->head_in && now >= self->send_deadline) {
        self->expired = Expired::SendLimit;
      } else {
        return self->arm();
      }
      beast::error_code ignored;
      self->socket.close(ignored);
    });
  }

  tcp::socket socket;
  beast::flat_buffer buffer;
  std::string key;  // "address:port"
  // The client's count of its open connections, this one among them.
  std::shared_ptr<std::atomic<std::size_t>> open_count;
  // The address and port this connection asked the local server to join its worker from.
  std::string noted_address;
  std::uint16_t noted_port = 0;
  std::chrono::steady_clock::time_point idle_since{};  // current_clock(): an age, not a wait

  asio::steady_timer timer;
  bool timer_armed = false;
  WaitClock::time_point armed_at{};
  std::uint64_t arms = 0;
  bool busy = false;  // serving a request
  bool reusable = true;  // false once a request could not be written whole
  bool head_in = false;
  WaitClock::time_point send_deadline{};
  WaitClock::time_point deadline{};
  Expired expired = Expired::No;
};

// Where one hop of a request goes.
struct Hop {
  std::string url;
  tcp::endpoint endpoint;
  std::string key;
  std::string authority;
  std::string target;
};

bool is_loopback(const asio::ip::address& address) {
  return address.is_loopback();
}

// Only plain HTTP to a loopback address literal is dialed.
std::optional<Hop> make_hop(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "http") return std::nullopt;
  beast::error_code ec;
  const auto host_type = parsed->host_type();
  std::string host_text = host_type == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                     : std::string(parsed->encoded_host());
  if (host_type != boost::urls::host_type::ipv4 && host_type != boost::urls::host_type::ipv6) return std::nullopt;
  const auto address = asio::ip::make_address(host_text, ec);
  if (ec || !is_loopback(address)) return std::nullopt;
  const std::uint16_t port = parsed->has_port() && !parsed->port().empty() ? parsed->port_number() : 80;
  if (parsed->has_port() && !parsed->port().empty() && port == 0) return std::nullopt;
  Hop hop;
  hop.url = url;
  hop.endpoint = tcp::endpoint(address, port);
  hop.key = address.to_string() + ":" + std::to_string(port);
  hop.authority = std::string(parsed->encoded_host());
  if (parsed->has_port() && !parsed->port().empty()) hop.authority += ":" + std::string(parsed->port());
  hop.target = parsed->encoded_path().empty() ? std::string("/") : std::string(parsed->encoded_path());
  if (parsed->has_query()) hop.target += "?" + std::string(parsed->encoded_query());
  return hop;
}

// The redirect target of a response, resolved against the hop's URL; none when it is no redirect.
std::optional<std::string> redirect_location(const Hop& hop, const http::response_header<>& head) {
  const unsigned status = head.result_int();
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  const auto location = head.find(http::field::location);
  if (location == head.end()) return std::nullopt;
  const auto base = boost::urls::parse_uri(hop.url);
  const auto reference = boost::urls::parse_uri_reference(location->value());
  if (!base || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *reference, resolved)) return std::nullopt;
  resolved.remove_fragment();
  return std::string(resolved.buffer());
}

bool equals_ci(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// A connection the peer has closed, or one with stray bytes waiting, is not reused.
bool still_usable(Connection& connection, std::chrono::steady_clock::time_point now) {
  auto& socket = connection.socket;
  if (!socket.is_open() || connection.buffer.size() != 0) return false;
  if (now - connection.idle_since < kPeekAfterIdle) return true;
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The limits of one exchange: the client's own from the hand-over, the send limit (the head of
// the answer) from just after it.
struct Deadlines {
  WaitClock::time_point done_by;
  WaitClock::time_point send_by;
};

// A request sent and the head of its answer read as far as that went: on a failure `ec` or the
// connection's `expired` says why.
struct Sent {
  std::shared_ptr<Connection> connection;
  std::unique_ptr<ResponseParser> parser;
  beast::error_code ec;

  bool failed() const { return ec || connection->expired != Connection::Expired::No; }
};

}  // namespace

namespace {
// What an answer's frame holds of it: the body in Base64, its head and the frame's own text.
std::size_t answer_room_bytes(std::size_t body_size, const HeaderLines& headers) {
  std::size_t size = daemon::foundation::base64_encoded_length(body_size) + 256;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 8;
  return size;
}
}  // namespace

struct ForwardingClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& context, ForwardingLimits l)
      : executor(context.get_executor()),
        limits(l),
        room(std::make_shared<AnswerRoom>(l.requests_at_once, l.answer_bytes, l.request_body_bytes)) {}

  asio::io_context::executor_type executor;
  ForwardingLimits limits;
  std::shared_ptr<AnswerRoom> room;
  std::vector<std::shared_ptr<Connection>> idle;
  std::shared_ptr<std::atomic<std::size_t>> open_connections = std::make_shared<std::atomic<std::size_t>>(0);

  // A request's place (`request`) or an answer's bytes, waited for until `by`; none when it passed.
  asio::awaitable<std::optional<RoomLease>> take_room(bool request, std::size_t bytes, WaitClock::time_point by);

  std::shared_ptr<Connection> take_idle(const std::string& key) {
    const auto now = daemon::foundation::current_clock().steady_now();
    std::shared_ptr<Connection> found;
    std::erase_if(idle, [&](std::shared_ptr<Connection>& c) {
      if (now - c->idle_since > kPoolIdleLimit || !still_usable(*c, now)) return true;
      if (!found && c->key == key) {
        found = std::move(c);
        return true;
      }
      return false;
    });
    return found;
  }

  void give_back(std::shared_ptr<Connection> connection) {
    if (!connection->reusable) return;
    connection->idle_since = daemon::foundation::current_clock().steady_now();
    connection->busy = false;
    if (idle.size() >= kPoolMaxIdle) idle.erase(idle.begin());
    idle.push_back(std::move(connection));
  }

  asio::awaitable<LocalResponse> exchange(LocalRequest request, std::function<void(int)> on_head, PlaceBody place_body);

  // The steps of one hop of an exchange.
  asio::awaitable<Sent> send_request(const Hop& hop, http::request<http::string_body>& req, bool head_only,
                                     const Deadlines& deadlines);
  asio::awaitable<bool> drop_redirect_body(Sent& sent);
  asio::awaitable<LocalResponse> read_answer(Sent& sent, const std::function<void(int)>& on_head,
                                             const PlaceBody& place_body);
  asio::awaitable<LocalResponse> read_known_length_body(Sent& sent, LocalResponse response,
                                                        const PlaceBody& place_body);
  asio::awaitable<LocalResponse> read_parsed_body(Sent& sent, LocalResponse response);
};

namespace {

// Opens the socket non-blocking (the reads and writes tried at once below never block the
// worker) and connects it. On loopback the handshake is over as soon as connect() returns, so
// the socket is not left watched for writing, which would wake its worker at every ACK of a
// request; only a connect still under way is waited for.
//
// The socket is first bound to a port of its own, which is noted, so that a local server of this
// process admits the connection whatever other clients hold, and, with `join_worker`, takes it
// onto the client's worker.
asio::awaitable<void> connect_loopback(Connection& connection, const tcp::endpoint& endpoint, bool join_worker,
                                       asio::io_context& worker, beast::error_code& ec) {
  tcp::socket& socket = connection.socket;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) {
    // Where no port can be had this way, the connection is made as any other.
    beast::error_code unbound;
    socket.bind(tcp::endpoint(endpoint.address(), 0), unbound);
    const auto from = unbound ? tcp::endpoint() : socket.local_endpoint(unbound);
    if (!unbound) {
      connection.noted_address = from.address().to_string();
      connection.noted_port = from.port();
      loopback_peers::note(connection.noted_address, connection.noted_port, join_worker ? &worker : nullptr);
    }
  }
  if (ec) co_return;
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) co_return;
  if (errno != EINPROGRESS) {
    ec = beast::error_code(errno, boost::system::system_category());
    co_return;
  }
  pollfd ready{socket.native_handle(), POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1) {
    co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) ec = beast::error_code(error, boost::system::system_category());
}

LocalResponse failure(LocalResponse::Outcome outcome, std::string error) {
  LocalResponse r;
  r.outcome = outcome;
  r.error = std::move(error);
  return r;
}

LocalResponse unreachable(const std::string& url, std::string_view what) {
  return failure(LocalResponse::Outcome::Unreachable, "error sending request for url (" + url + "): " + std::string(what));
}

// A limit that passed is reported as such, even for an operation that went through meanwhile.
LocalResponse send_failure(const std::string& url, const Connection& c, const beast::error_code& ec) {
  if (c.expired == Connection::Expired::OwnLimit) return unreachable(url, "operation timed out");
  if (c.expired == Connection::Expired::SendLimit) return failure(LocalResponse::Outcome::Timeout, "");
  return unreachable(url, ec.message());
}

LocalResponse read_failure(const Connection& c, const beast::error_code& ec) {
  return failure(LocalResponse::Outcome::ReadFailed,
                 "error reading a body from connection: " +
                     (c.expired != Connection::Expired::No ? std::string("operation timed out")
                      : ec == asio::error::eof           ? std::string("unexpected end of file")
                                                         : ec.message()));
}

// The server closed or reset the connection.
bool lost_peer(const beast::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

bool would_block(const beast::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// The request as Beast sends it; "host" and the target are set per hop.
http::request<http::string_body> beast_request(LocalRequest& request) {
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.version(11);
  bool has_accept = false;
  for (auto& [name, value] : request.headers) {
    has_accept = has_accept || equals_ci(name, "accept");
    req.insert(name, value);
  }
  if (!has_accept) req.insert("accept", "*/*");
  if (request.body) {
    req.content_length(request.body->size());
    req.body() = std::move(*request.body);
  }
  return req;
}

// As much as the socket takes now is written at once, for a small request all of it, without a
// turn of the loop; a rest waits for room.
asio::awaitable<void> write_request(Connection& connection, http::request<http::string_body>& req,
                                    beast::error_code& ec) {
  http::request_serializer<http::string_body> serializer(req);
  http::write(connection.socket, serializer, ec);
  if (would_block(ec)) {
    ec = {};
    co_await http::async_write(connection.socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Reads heads until the final one: interim answers (100 Continue and the like) come before it.
asio::awaitable<void> read_final_head(Connection& connection, std::unique_ptr<ResponseParser>& parser, bool head_only,
                                      beast::error_code& ec) {
  parser.reset();
  const auto interim = [&] { return parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101; };
  for (bool first = true; !ec && connection.expired == Connection::Expired::No && (first || interim());
       first = false) {
    parser = std::make_unique<ResponseParser>();
    parser->body_limit(boost::none);
    parser->header_limit(kHeaderLimit);
    if (head_only) parser->skip(true);
    // The answer is waited for and then read as far as it has come, rather than first tried for
    // while it cannot be there yet.
    if (connection.buffer.size() == 0) {
      co_await connection.socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) http::read_header(connection.socket, connection.buffer, *parser, ec);
    if (would_block(ec)) {
      ec = {};
      co_await http::async_read_header(connection.socket, connection.buffer, *parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

// A 301, 302 or 303 turns the request into a body-less GET (a HEAD stays HEAD); credentials are
// not carried to another authority.
void redirect_request(http::request<http::string_body>& req, std::string& method, unsigned status,
                      bool same_authority) {
  if (status == 301 || status == 302 || status == 303) {
    if (method != "GET" && method != "HEAD") {
      method = "GET";
      req.method_string("GET");
    }
    req.body().clear();
    for (const char* name : {"transfer-encoding", "content-encoding", "content-type", "content-length"}) {
      req.erase(name);
    }
  }
  if (!same_authority) {
    for (const char* name : {"authorization", "cookie", "proxy-authorization", "www-authenticate"}) {
      req.erase(name);
    }
  }
}

}  // namespace

asio::awaitable<std::optional<RoomLease>> ForwardingClient::Impl::take_room(bool request, std::size_t bytes,
                                                                           WaitClock::time_point by) {
  struct Wait {
    explicit Wait(const asio::io_context::executor_type& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  auto wait = std::make_shared<Wait>(executor);
  // Room is given back on any thread; the grant comes to this one.
  const auto ticket = room->take_or_wait(request, bytes, [wait, executor = executor] {
    asio::post(executor, [wait] {
      wait->granted = true;
      wait->timer.cancel();
    });
  });
  if (ticket) {
    wait->timer.expires_at(by);
    beast::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A withdrawal that comes too late finds the room taken for it already.
    if (!wait->granted && room->withdraw(*ticket)) co_return std::nullopt;
  }
  co_return RoomLease(room, request, bytes);
}

asio::awaitable<LocalResponse> ForwardingClient::Impl::exchange(LocalRequest request, std::function<void(int)> on_head,
                                                                PlaceBody place_body) {
  auto self = shared_from_this();
  const auto place = co_await take_room(true, 0, WaitClock::now() + limits.send_limit);
  if (!place) co_return failure(LocalResponse::Outcome::Timeout, "");
  const Deadlines deadlines{.done_by = WaitClock::now() + limits.request_limit,
                            .send_by = WaitClock::now() + limits.send_limit};
  http::request<http::string_body> req = beast_request(request);
  std::string method = std::move(request.method);
  std::string url = std::move(request.url);

  for (int redirects = 0;; ++redirects) {
    const auto hop = make_hop(url);
    if (!hop) co_return unreachable(url, "only plain HTTP to a loopback address is forwarded");
    req.target(hop->target);
    req.erase("host");
    req.insert("host", hop->authority);

    Sent sent = co_await send_request(*hop, req, method == "HEAD", deadlines);
    if (sent.failed()) co_return send_failure(url, *sent.connection, sent.ec);

    const auto location = redirect_location(*hop, sent.parser->get().base());
    const std::optional<Hop> next = location ? make_hop(*location) : std::nullopt;
    if (!next) co_return co_await read_answer(sent, on_head, place_body);
    if (redirects == kMaxRedirects) co_return unreachable(url, "too many redirects");
    if (!co_await drop_redirect_body(sent)) co_return send_failure(url, *sent.connection, sent.ec);
    redirect_request(req, method, sent.parser->get().result_int(), next->authority == hop->authority);
    url = *location;
  }
}

// On a pooled connection to the hop when there is one, else a fresh one. A pooled connection that
// the server closed meanwhile gets one retry on a fresh one.
asio::awaitable<Sent> ForwardingClient::Impl::send_request(const Hop& hop, http::request<http::string_body>& req,
                                                           bool head_only, const Deadlines& deadlines) {
  Sent sent;
  auto& ec = sent.ec;
  for (int attempt = 0; attempt < 2; ++attempt) {
    sent.connection = attempt == 0 ? take_idle(hop.key) : nullptr;
    const bool reused = sent.connection != nullptr;
    if (!reused) {
      sent.connection = std::make_shared<Connection>(executor);
      sent.connection->key = hop.key;
    }
    Connection& connection = *sent.connection;
    connection.watch(deadlines.send_by, deadlines.done_by);
    if (!reused) {
      // The client's only connection shares its worker with the server's end; more at once are
      // left spread over the workers, where they run side by side.
      connection.open_count = open_connections;
      const bool only = open_connections->fetch_add(1, std::memory_order_relaxed) == 0;
      co_await connect_loopback(connection, hop.endpoint, only, executor.context(), ec);
      if (sent.failed()) co_return sent;
      // A request written in pieces must not wait for the server's ACK of the first.
      beast::error_code ignored;
      connection.socket.set_option(tcp::no_delay(true), ignored);
    }
    co_await write_request(connection, req, ec);
    const beast::error_code write_error = ec;
    if (write_error && connection.expired == Connection::Expired::No && lost_peer(write_error)) {
      // A server that answered without reading the whole body (a refusal) may have closed before
      // the rest was sent: its answer, when it came, is still read, and the connection not reused.
      ec = {};
      connection.reusable = false;
    }
    co_await read_final_head(connection, sent.parser, head_only, ec);
    if (connection.expired != Connection::Expired::No) co_return sent;
    if (ec && write_error) ec = write_error;
    const bool stale = reused && (ec == http::error::end_of_stream || ec == asio::error::eof || lost_peer(ec));
    if (!stale) break;
  }
  co_return sent;
}

// A redirect's own body is read and dropped, so the connection can serve again. False when a
// limit passed meanwhile.
asio::awaitable<bool> ForwardingClient::Impl::drop_redirect_body(Sent& sent) {
  co_await http::async_read(sent.connection->socket, sent.connection->buffer, *sent.parser,
                            asio::redirect_error(asio::use_awaitable, sent.ec));
  if (sent.connection->expired != Connection::Expired::No) co_return false;
  if (!sent.ec && sent.parser->keep_alive()) give_back(sent.connection);
  co_return true;
}

// The final answer: its head to `on_head`, then its body.
asio::awaitable<LocalResponse> ForwardingClient::Impl::read_answer(Sent& sent, const std::function<void(int)>& on_head,
                                                                   const PlaceBody& place_body) {
  // From here on only the client's own limit applies.
  sent.connection->head_in = true;
  LocalResponse response;
  const auto& head = sent.parser->get();
  response.status = static_cast<int>(head.result_int());
  for (const auto& field : head) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (on_head) on_head(response.status);
  const ResponseParser& parser = *sent.parser;
  if (!parser.is_done() && parser.content_length() && !parser.chunked()) {
    co_return co_await read_known_length_body(sent, std::move(response), place_body);
  }
  co_return co_await read_parsed_body(sent, std::move(response));
}

// Read straight to the body's place: the bytes that came with the head, then the rest.
asio::awaitable<LocalResponse> ForwardingClient::Impl::read_known_length_body(Sent& sent, LocalResponse response,
                                                                              const PlaceBody& place_body) {
  Connection& connection = *sent.connection;
  const std::uint64_t length = *sent.parser->content_length();
  if (length > kResponseCap) {
    // Refused by its stated length, unread; the connection goes with it.
    response.outcome = LocalResponse::Outcome::TooLarge;
    response.body_size = static_cast<std::size_t>(length);
    co_return response;
  }
  const auto size = static_cast<std::size_t>(length);
  const auto left = connection.pause();
  auto room_for_answer =
      co_await take_room(false, answer_room_bytes(size, response.headers), WaitClock::now() + limits.send_limit);
  // Unread, the answer leaves its connection unusable.
  if (!room_for_answer) co_return failure(LocalResponse::Outcome::Timeout, "");
  connection.resume(left);
  response.room = std::move(*room_for_answer);
  BodyPlace place;
  if (place_body) {
    place = place_body(response.status, response.headers, size);
    response.placed = true;
  } else {
    // Left unwritten: the reads fill it. (libstdc++ 12 passes the capacity as the second argument.)
    place.buffer.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  }
  const auto body = asio::buffer(place.buffer.data() + place.offset, size);
  const std::size_t have = asio::buffer_copy(body, connection.buffer.data());
  connection.buffer.consume(have);
  beast::error_code ec;
  for (std::size_t got = have; got < size && !ec;) {
    if (place.progress) place.progress(place.buffer, got);
    got += co_await connection.socket.async_read_some(asio::buffer(body + got, kBodyReadBytes),
                                                      asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec || connection.expired != Connection::Expired::No) co_return read_failure(connection, ec);
  response.body = std::move(place.buffer);
  response.body_offset = place.offset;
  response.body_size = size;
  if (sent.parser->keep_alive()) give_back(std::move(sent.connection));
  co_return response;
}

// A chunked or close-delimited body, or none, through the parser's capped body reader.
asio::awaitable<LocalResponse> ForwardingClient::Impl::read_parsed_body(Sent& sent, LocalResponse response) {
  Connection& connection = *sent.connection;
  // Of unknown length until read, such an answer takes room for the largest one relayed; one
  // with no body (a HEAD's, a "Content-Length: 0") only for its head.
  const std::size_t most = sent.parser->is_done() ? 0 : kResponseCap;
  const auto left = connection.pause();
  auto room_for_answer = co_await take_room(false, answer_room_bytes(most, response.headers),
                                            WaitClock::now() + limits.send_limit);
  if (!room_for_answer) co_return failure(LocalResponse::Outcome::Timeout, "");
  connection.resume(left);
  response.room = std::move(*room_for_answer);
  beast::error_code ec;
  co_await http::async_read(connection.socket, connection.buffer, *sent.parser,
                            asio::redirect_error(asio::use_awaitable, ec));
  auto& body = sent.parser->get().body();
  if (ec || connection.expired != Connection::Expired::No) {
    if (body.size() > kResponseCap) {
      response.outcome = LocalResponse::Outcome::TooLarge;
      response.body_size = body.size();
      co_return response;
    }
    co_return read_failure(connection, ec);
  }
  response.body = std::move(body);
  response.body_size = response.body.size();
  response.room.shrink_to(answer_room_bytes(response.body_size, response.headers));
  if (sent.parser->keep_alive()) give_back(std::move(sent.connection));
  co_return response;
}

ForwardingClient::ForwardingClient(asio::io_context& context, ForwardingLimits limits)
    : impl_(std::make_shared<Impl>(context, limits)) {}

ForwardingClient::~ForwardingClient() = default;

const ForwardingLimits& ForwardingClient::limits() const { return impl_->limits; }

std::optional<RoomLease> ForwardingClient::hold_request_body(std::size_t bytes) {
  if (!impl_->room->take_request_body(bytes)) return std::nullopt;
  return RoomLease::request_body(impl_->room, bytes);
}

void ForwardingClient::fetch(LocalRequest request, std::function<void(int status)> on_head,
                             std::function<void(LocalResponse)> done, PlaceBody place_body) {
  auto impl = impl_;
  asio::co_spawn(impl->executor, impl->exchange(std::move(request), std::move(on_head), std::move(place_body)),
                 [done = std::move(done)](std::exception_ptr error, LocalResponse response) {
                   if (error) {
                     std::string what = "request failed";
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     response = LocalResponse{};
                     response.outcome = LocalResponse::Outcome::Unreachable;
                     response.error = std::move(what);
                   }
                   done(std::move(response));
                 });
}

std::shared_ptr<ForwardingClient> build_http_client(asio::io_context& context, ForwardingLimits limits) {
  return std::make_shared<ForwardingClient>(context, limits);
}

}  // namespace velk::tunnel
