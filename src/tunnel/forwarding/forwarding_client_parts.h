#pragma once
// The forwarding client's parts below its inside, private to its files: one keep-alive connection
// to a local server with the timer of its limits (forwarding_connection.cpp), and the hops of a
// request and its redirects (forwarding_hops.cpp); the client itself is forwarding_client_impl.h.
// It brings Beast in, so nothing else includes it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "daemon/foundation/clock.h"
#include "tunnel/room/connection_places.h"
#include "tunnel/forwarding/forwarding_client.h"

namespace velk::tunnel::forwarding_parts {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using daemon::foundation::WaitClock;

inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// What one read of a connection may take: the head and the start of the body in one, and a
// chunked body in pieces this large rather than Beast's 512-byte default for an empty buffer.
inline constexpr std::size_t kReadBufferBytes = 64 * 1024;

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
using Request = http::request<http::string_body>;

// One keep-alive connection to the local server, holding its place among the process's forwarding
// connections while it is open. Its timer enforces the limits of the request it serves; it is not
// cancelled when a request ends (which would cost a turn of the loop per request) but looks, when
// it fires, at what the connection is doing then.
struct Connection : std::enable_shared_from_this<Connection> {
  enum class Expired { No, SendLimit, OwnLimit };

  explicit Connection(const asio::io_context::executor_type& executor) : socket(executor), timer(executor) {
    buffer.reserve(kReadBufferBytes);
  }
  ~Connection();

  // Watches the limits of a request from now on: the head by `send_by`, everything by `done_by`.
  void watch(WaitClock::time_point send_by, WaitClock::time_point done_by);
  WaitClock::time_point due() const { return head_in ? deadline : std::min(send_deadline, deadline); }
  // Once the head is in, the client's own limit stops but while a read waits for the server
  // (read_local), and goes on then with what was left of it.
  WaitClock::duration pause();
  void resume(WaitClock::duration left);
  void arm();

  tcp::socket socket;
  beast::flat_buffer buffer;
  std::string key;  // "address:port"
  ConnectionPlace place;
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

// Whether a pooled connection may serve the next request: not when the server closed it, nor when
// it sent anything past the end of its last answer (read with it, or waiting in the socket), which
// would be read as the next request's answer; such a connection is closed, and that logged.
bool still_usable(Connection& connection);

// Opens the socket non-blocking and connects it to the loopback `endpoint`, noting its port so
// that a local server of this process admits it and, with `join_worker`, takes it onto `worker`.
asio::awaitable<void> connect_loopback(Connection& connection, const tcp::endpoint& endpoint, bool join_worker,
                                       asio::io_context& worker, beast::error_code& ec);
// Writes the request, at once as far as the socket takes it.
asio::awaitable<void> write_request(Connection& connection, Request& req, beast::error_code& ec);
// Reads what the local server has sent of a body: at once when the socket holds some, else once
// some comes, the client's own limit running for that wait alone (`left`: what is left of it, the
// limit paused meanwhile). So the limit is the server's: the worker's turns and the answer's waits
// between reads are not counted against it.
asio::awaitable<std::size_t> read_local(Connection& connection, asio::mutable_buffer into, WaitClock::duration& left,
                                        beast::error_code& ec);
// Returns once the local server has sent something more (or closed): at once when the socket holds
// some, else after a wait with the client's own limit running, as read_local's.
asio::awaitable<void> wait_local(Connection& connection, WaitClock::duration& left, beast::error_code& ec);
// Returns once the socket holds `bytes` (or the server closed, or failed), or after `most`: the
// socket's low mark, which also lets the kernel grow its buffer to take them, up to its own cap.
// The client's own limit runs as for wait_local. Where the kernel refuses the mark it waits for nothing.
asio::awaitable<void> wait_for_bytes(Connection& connection, std::size_t bytes, WaitClock::duration most,
                                     WaitClock::duration& left, beast::error_code& ec);
// The same for a body the parser reads, as far as the socket holds it.
asio::awaitable<void> read_local(Connection& connection, ResponseParser& parser, WaitClock::duration& left,
                                 beast::error_code& ec);
// Reads heads until the final one: interim answers (100 Continue and the like) come before it.
asio::awaitable<void> read_final_head(Connection& connection, std::unique_ptr<ResponseParser>& parser, bool head_only,
                                      beast::error_code& ec);

// The server closed or reset the connection.
bool lost_peer(const beast::error_code& ec);
// A try on the non-blocking socket found nothing to do now.
inline bool would_block(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Where one hop of a request goes. Only plain HTTP to a loopback address literal is dialed.
struct Hop {
  tcp::endpoint endpoint;
  std::string key;
  std::string authority;
  // Path and query: a view into the URL the hop was made from, which the hop must not outlive,
  // so a long query is not copied again; a text of its own only where the URL has no path.
  std::string_view target_in_url;
  std::string own_target;

  std::string_view target() const { return own_target.empty() ? target_in_url : std::string_view(own_target); }
};
std::optional<Hop> make_hop(std::string_view url);
// The redirect target of a response to `url`, resolved against it; none when it is no redirect.
std::optional<std::string> redirect_location(std::string_view url, const http::response_header<>& head);
// A 301, 302 or 303 turns the request into a body-less GET (a HEAD stays HEAD); credentials are
// not carried to another authority.
void redirect_request(Request& req, std::string& method, unsigned status, bool same_authority);
// The request as Beast sends it, its headers and body moved out of `request`; "host" and the
// target are set per hop.
Request beast_request(LocalRequest& request);

}  // namespace velk::tunnel::forwarding_parts
