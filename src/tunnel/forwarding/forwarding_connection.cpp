// The forwarding client's connections: one keep-alive connection with the timer of its limits, its
// connect over loopback, the writing of a request and reading of its answer's head; and those kept
// for the next request, pooled per loopback address, each looked at for a surplus from its server
// when taken again, the idle ones let go when the client holds more than its part of the places.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/forwarding/forwarding_client_impl.h"
#include "tunnel/local_server/loopback_peers.h"
#include "tunnel/wire/socket_backlog.h"

namespace velk::tunnel {

namespace forwarding_parts {

Connection::~Connection() {
  if (noted_port != 0) loopback_peers::forget(noted_address, noted_port);
  if (open_count) open_count->fetch_sub(1, std::memory_order_relaxed);
}

void Connection::watch(WaitClock::time_point send_by, WaitClock::time_point done_by) {
  busy = true;
  head_in = false;
  send_deadline = send_by;
  deadline = done_by;
  expired = Expired::No;
  if (!timer_armed || due() < armed_at) arm();
}

WaitClock::duration Connection::pause() {
  const auto left = deadline - WaitClock::now();
  deadline = WaitClock::time_point::max();
  return left;
}

void Connection::resume(WaitClock::duration left) {
  deadline = WaitClock::now() + left;
  if (!timer_armed || due() < armed_at) arm();
}

void Connection::arm() {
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

bool lost_peer(const beast::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// The reads and writes tried at once below never block the worker: the socket is non-blocking.
// On loopback the handshake is over as soon as connect() returns, so the socket is not left
// watched for writing, which would wake its worker at every ACK of a request; only a connect still
// under way is waited for.
//
// The socket is first bound to a port of its own, which is noted, so that a local server of this
// process admits the connection whatever other clients hold, and, with `join_worker`, takes it
// onto the client's worker.
asio::awaitable<void> connect_loopback(Connection& connection, const tcp::endpoint& endpoint, bool join_worker,
                                       asio::io_context& worker, beast::error_code& ec) {
  tcp::socket& socket = connection.socket;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  // A request's body is the daemon's until it is answered: the kernel need not hold a copy of much.
  if (!ec) limit_local_unsent(socket.native_handle());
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

// As much as the socket takes now is written at once, for a small request all of it, without a
// turn of the loop; a rest waits for room.
asio::awaitable<void> write_request(Connection& connection, Request& req, beast::error_code& ec) {
  http::request_serializer<http::string_body> serializer(req);
  http::write(connection.socket, serializer, ec);
  if (would_block(ec)) {
    ec = {};
    co_await http::async_write(connection.socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
  }
}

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

asio::awaitable<std::size_t> read_local(Connection& connection, asio::mutable_buffer into, WaitClock::duration& left,
                                        beast::error_code& ec) {
  std::size_t n = connection.socket.read_some(into, ec);
  if (!would_block(ec)) co_return n;
  ec = {};
  connection.resume(left);
  n = co_await connection.socket.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
  left = connection.pause();
  co_return n;
}

asio::awaitable<void> wait_local(Connection& connection, WaitClock::duration& left, beast::error_code& ec) {
  if (connection.socket.available(ec) > 0 || ec) co_return;
  connection.resume(left);
  co_await connection.socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  left = connection.pause();
}

asio::awaitable<void> wait_for_bytes(Connection& connection, std::size_t bytes, WaitClock::duration most,
                                     WaitClock::duration& left, beast::error_code& ec) {
  auto& socket = connection.socket;
  if (socket.available(ec) >= bytes || ec) co_return;
  const int mark = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0) co_return;
  // The timer's end cancels the wait; once the wait is over, a timer that fired meanwhile touches nothing.
  auto over = std::make_shared<bool>(false);
  asio::steady_timer timer(socket.get_executor(), most);
  timer.async_wait([over, &socket](const beast::error_code& timer_ec) {
    if (!timer_ec && !*over) socket.cancel();
  });
  connection.resume(left);
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  left = connection.pause();
  *over = true;
  timer.cancel();
  if (ec == asio::error::operation_aborted && connection.expired == Connection::Expired::No) ec = {};
  const int one = 1;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one) != 0 && !ec) {
    ec = beast::error_code(errno, boost::system::system_category());
  }
}

asio::awaitable<void> read_local(Connection& connection, ResponseParser& parser, WaitClock::duration& left,
                                 beast::error_code& ec) {
  http::read_some(connection.socket, connection.buffer, parser, ec);
  if (!would_block(ec)) co_return;
  ec = {};
  connection.resume(left);
  co_await http::async_read_some(connection.socket, connection.buffer, parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
  left = connection.pause();
}

// --- The connections kept for the next request: pooled per loopback address, the idle ones let
// go when the client holds more than its part of the process's forwarding connections. ---

// Asked whenever the connection is taken again, however short its rest: a server's surplus comes
// right behind its answer.
bool still_usable(Connection& connection) {
  auto& socket = connection.socket;
  if (!socket.is_open()) return false;
  std::size_t surplus = connection.buffer.size();
  if (surplus == 0) {
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;  // the server closed it
    beast::error_code ignored;
    surplus = std::max<std::size_t>(socket.available(ignored), 1);
  }
  daemon::foundation::log::event(daemon::foundation::log::Level::Warn, kTunnelClientTarget,
                                 "local app sent bytes past the end of its answer; its connection is closed, not reused",
                                 {{"local_addr", connection.key}, {"bytes", std::to_string(surplus)}});
  beast::error_code ignored;
  socket.close(ignored);
  return false;
}

}  // namespace forwarding_parts

namespace {
constexpr auto kPoolIdleLimit = std::chrono::seconds(90);
constexpr std::size_t kPoolMaxIdle = 32;
}  // namespace

void ForwardingClient::Impl::join_places() {
  connection_places = ConnectionPlaces::process()->join([weak = weak_from_this(), executor = executor] {
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->shed_idle();
    });
  });
}

asio::awaitable<std::optional<ConnectionPlace>> ForwardingClient::Impl::take_connection_place(WaitClock::time_point by) {
  ++waiting_for_connection;
  const bool granted = co_await wait_for_grant(
      [&](std::function<void()> ready) { return connection_places->take_or_wait(std::move(ready)); },
      [&](std::uint64_t ticket) { return connection_places->withdraw(ticket); }, by);
  --waiting_for_connection;
  if (!granted) co_return std::nullopt;
  co_return ConnectionPlace(connection_places);
}

std::shared_ptr<Connection> ForwardingClient::Impl::take_idle(const std::string& key) {
  const auto now = daemon::foundation::current_clock().steady_now();
  std::erase_if(idle, [&](const std::shared_ptr<Connection>& c) { return now - c->idle_since > kPoolIdleLimit; });
  for (auto at = idle.begin(); at != idle.end();) {
    if ((*at)->key != key) {
      ++at;
      continue;
    }
    auto found = std::move(*at);
    at = idle.erase(at);
    if (still_usable(*found)) return found;
  }
  return nullptr;
}

void ForwardingClient::Impl::give_back(std::shared_ptr<Connection> connection) {
  if (!connection->reusable || waiting_for_connection > 0 || connection_places->over_share()) return;
  connection->idle_since = daemon::foundation::current_clock().steady_now();
  connection->busy = false;
  if (idle.size() >= kPoolMaxIdle) idle.erase(idle.begin());
  idle.push_back(std::move(connection));
}

void ForwardingClient::Impl::shed_idle() {
  while (!idle.empty() && connection_places->over_share()) idle.erase(idle.begin());
}

}  // namespace velk::tunnel
