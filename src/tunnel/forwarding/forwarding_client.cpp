// The forwarding client: Beast HTTP over plain TCP, one coroutine per request on the client's
// context, keep-alive connections pooled per loopback address. An answer of known length is read
// straight into its body in large reads; only a chunked or close-delimited one goes through the
// parser's body reader.
#include "tunnel/forwarding/forwarding_client.h"

#include <array>
#include <exception>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/log.h"
#include "tunnel/forwarding/forwarding_client_parts.h"
#include "tunnel/forwarding/request_forwarding.h"

namespace velk::tunnel {

using namespace forwarding_parts;

namespace {

constexpr auto kPoolIdleLimit = std::chrono::seconds(90);
constexpr std::size_t kPoolMaxIdle = 32;
// The most one read of a body of known length asks for.
constexpr std::size_t kBodyReadBytes = 1024 * 1024;
// The most one read of a streamed body asks for: whole groups of three, so that its Base64 makes
// fragments of at most the stream's own bound.
constexpr std::size_t kStreamReadBytes = 288 * 1024;
// The room an answer of unknown length takes ahead of its first bytes.
constexpr std::size_t kUnknownLengthStep = 64 * 1024;
constexpr std::string_view kAnswerWaitsText = "tunnel answer waits for room";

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

// What an answer's frame holds of it: the body in Base64, its head and the frame's own text.
std::size_t answer_bytes(std::size_t body_size, const HeaderLines& headers) {
  std::size_t size = daemon::foundation::base64_encoded_length(body_size) + 256;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 8;
  return size;
}

LocalResponse failure(LocalResponse::Outcome outcome, std::string error) {
  LocalResponse r;
  r.outcome = outcome;
  r.error = std::move(error);
  return r;
}

// The URL as an error names it: a long query would make the log line, and its copies, as long.
constexpr std::size_t kUrlShown = 256;

LocalResponse unreachable(std::string_view url, std::string_view what) {
  std::string shown(url.substr(0, kUrlShown));
  if (url.size() > kUrlShown) shown += "... (" + std::to_string(url.size()) + " bytes)";
  return failure(LocalResponse::Outcome::Unreachable, "error sending request for url (" + shown + "): " + std::string(what));
}

// A limit that passed is reported as such, even for an operation that went through meanwhile.
LocalResponse send_failure(std::string_view url, const Connection& c, const beast::error_code& ec) {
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

}  // namespace

TunnelRooms join_tunnel_rooms(const ForwardingLimits& limits) {
  TunnelRooms rooms;
  rooms.share = (limits.process_room ? limits.process_room : ProcessRoom::process())->join();
  rooms.answers = std::make_shared<Budget>(limits.answer_bytes, rooms.share, 1, kAnswerDrawFloor, kAnswerDrawCap,
                                           kRequestPartDivisor);
  rooms.answers->follow_broker_pace();
  rooms.requests = std::make_shared<Budget>(limits.request_bytes, rooms.share, 1, 0, kRequestDrawCap);
  rooms.buffers = std::make_shared<Budget>(limits.requests_at_once * kForwardedRequestCost, rooms.share, 2,
                                           kBufferDrawFloor, kBufferDrawCap, kRequestPartDivisor);
  // Room given back by another tunnel may let this one's waiters in.
  rooms.share->set_wake([budgets = std::array<std::weak_ptr<Budget>, 3>{rooms.answers, rooms.requests, rooms.buffers}] {
    for (const auto& weak : budgets) {
      if (auto budget = weak.lock()) budget->regrant();
    }
  });
  return rooms;
}

struct ForwardingClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& context, ForwardingLimits l) : Impl(context, l, join_tunnel_rooms(l)) {}
  Impl(asio::io_context& context, ForwardingLimits l, TunnelRooms rooms)
      : executor(context.get_executor()),
        limits(l),
        places(std::make_shared<Budget>(l.requests_at_once)),
        share(std::move(rooms.share)),
        owed_answers((l.process_room ? l.process_room : ProcessRoom::process())->owed_answers()),
        answer_room(std::move(rooms.answers)),
        request_room(std::move(rooms.requests)),
        buffer_room(std::move(rooms.buffers)) {}

  // Joins the process's connection places; a client over its part lets its idle connections go
  // when another waits.
  void join_places() {
    connection_places = ConnectionPlaces::process()->join([weak = weak_from_this(), executor = executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->shed_idle();
      });
    });
  }

  asio::io_context::executor_type executor;
  ForwardingLimits limits;
  std::shared_ptr<Budget> places;        // requests forwarded at once
  std::shared_ptr<RoomShare> share;      // of what all tunnels hold, drawn on by the budgets below
  std::shared_ptr<Budget> owed_answers;  // what all tunnels owe in error answers
  std::shared_ptr<Budget> answer_room;   // answer bytes read and not yet sent
  std::shared_ptr<Budget> request_room;  // requests held whole
  // The buffers of the requests forwarded at once: bounded by the share alone, its capacity
  // being that of all of them; they fill at most half the share's part, the rest left to answers.
  std::shared_ptr<Budget> buffer_room;
  std::shared_ptr<PlaceHolder> connection_places;
  std::vector<std::shared_ptr<Connection>> idle;
  std::size_t waiting_for_connection = 0;
  std::shared_ptr<std::atomic<std::size_t>> open_connections = std::make_shared<std::atomic<std::size_t>>(0);

  // Waits until `by` for what `take` asks for: true once it is granted, false when the time
  // passed first (its ticket then withdrawn). `by` is a time, or what gives the time in force
  // whenever the last one passes (a limit that moves on while others progress).
  template <class Take, class Withdraw, class By>
  asio::awaitable<bool> wait_for_grant(Take take, Withdraw withdraw, By by);

  // Room taken at once, with no timer and no allocation, when it fits; else waited for until `by`
  // (as wait_for_grant's), the wait logged under `waiting` where one is given.
  template <class By>
  asio::awaitable<std::optional<BudgetLease>> take_room(const std::shared_ptr<Budget>& budget, std::size_t units,
                                                        By by, std::string_view waiting = {},
                                                        bool among_others = false) {
    if (auto lease = budget->take_now(units, among_others)) co_return std::move(*lease);
    if (!waiting.empty()) {
      daemon::foundation::log::event(daemon::foundation::log::Level::Debug, kTunnelClientTarget, waiting,
                                     {{"units", std::to_string(units)}});
    }
    const bool granted = co_await wait_for_grant(
        [&](std::function<void()> ready) { return budget->take_or_wait(units, std::move(ready), among_others); },
        [&](std::uint64_t ticket) { return budget->withdraw(ticket); }, by);
    if (!granted) co_return std::nullopt;
    co_return BudgetLease(budget, units);
  }

  // A request's room waited for: its ticket is taken at once, so the reader's wait for the bound
  // queues behind it; the lease, or none once the send limit passed, goes to `held`.
  void wait_for_request_room(std::size_t units, std::function<void(std::optional<BudgetLease>)> held);

  asio::awaitable<std::optional<ConnectionPlace>> take_connection_place(WaitClock::time_point by) {
    ++waiting_for_connection;
    const bool granted = co_await wait_for_grant(
        [&](std::function<void()> ready) { return connection_places->take_or_wait(std::move(ready)); },
        [&](std::uint64_t ticket) { return connection_places->withdraw(ticket); }, by);
    --waiting_for_connection;
    if (!granted) co_return std::nullopt;
    co_return ConnectionPlace(connection_places);
  }

  // The oldest pooled connection to `key` that may serve again; the kernel is asked only of those
  // looked at for it.
  std::shared_ptr<Connection> take_idle(const std::string& key) {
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

  // Kept for the next request, unless a request of this client waits for a place (closing it
  // frees one) or the client holds more than its part of the places.
  void give_back(std::shared_ptr<Connection> connection) {
    if (!connection->reusable || waiting_for_connection > 0 || connection_places->over_share()) return;
    connection->idle_since = daemon::foundation::current_clock().steady_now();
    connection->busy = false;
    if (idle.size() >= kPoolMaxIdle) idle.erase(idle.begin());
    idle.push_back(std::move(connection));
  }

  void shed_idle() {
    while (!idle.empty() && connection_places->over_share()) idle.erase(idle.begin());
  }

  // What the exchange does with a body: held whole, or streamed.
  struct BodySinks {
    PlaceBody place;
    StreamBody stream;
  };

  // When an exchange last ended answered, giving back its place and buffers for work done (on the
  // client's context).
  WaitClock::time_point last_answered{};

  // A request's place among those forwarded at once and its buffers, then forward(): the request
  // sent and its answer read under the client's limits.
  asio::awaitable<LocalResponse> exchange(LocalRequest request, std::function<void(int)> on_head, BodySinks sinks);
  asio::awaitable<LocalResponse> forward(LocalRequest request, std::function<void(int)> on_head, BodySinks sinks);

  // The steps of one hop of an exchange.
  asio::awaitable<Sent> send_request(const Hop& hop, Request& req, bool head_only, const Deadlines& deadlines);
  asio::awaitable<bool> drop_redirect_body(Sent& sent);
  asio::awaitable<LocalResponse> read_answer(Sent& sent, const std::function<void(int)>& on_head,
                                             const BodySinks& sinks);
  asio::awaitable<LocalResponse> read_known_length_body(Sent& sent, LocalResponse response,
                                                        const PlaceBody& place_body);
  asio::awaitable<LocalResponse> stream_known_length_body(Sent& sent, LocalResponse response,
                                                          std::shared_ptr<AnswerStream> stream, std::size_t size);
  // What the stream takes once it takes something; none once it never will.
  asio::awaitable<std::size_t> stream_room(AnswerStream& stream);
  asio::awaitable<LocalResponse> read_parsed_body(Sent& sent, LocalResponse response);
};

namespace {
// A wait for units granted on the client's context: its timer stops it at its limit.
struct Wait {
  explicit Wait(const asio::io_context::executor_type& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool granted = false;
};

// What runs when the units are taken for a wait: it is told so on the client's context.
std::function<void()> grant_to(const std::shared_ptr<Wait>& wait, const asio::io_context::executor_type& executor) {
  return [wait, executor] {
    asio::post(executor, [wait] {
      wait->granted = true;
      wait->timer.cancel();
    });
  };
}
}  // namespace

template <class Take, class Withdraw, class By>
asio::awaitable<bool> ForwardingClient::Impl::wait_for_grant(Take take, Withdraw withdraw, By by) {
  const auto deadline = [&by] {
    if constexpr (std::is_invocable_v<By&>) {
      return by();
    } else {
      return by;
    }
  };
  auto wait = std::make_shared<Wait>(executor);
  // Units are given back on any thread; the grant comes to this one.
  const auto ticket = take(grant_to(wait, executor));
  if (!ticket) co_return true;
  // The timer wakes at the deadline in force, or at the grant, which cancels it.
  for (auto until = deadline(); !wait->granted && WaitClock::now() < until; until = deadline()) {
    wait->timer.expires_at(until);
    beast::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A withdrawal that comes too late finds the units taken for it already.
  co_return wait->granted || !withdraw(*ticket);
}

void ForwardingClient::Impl::wait_for_request_room(std::size_t units,
                                                    std::function<void(std::optional<BudgetLease>)> held) {
  auto wait = std::make_shared<Wait>(executor);
  const auto ticket = request_room->take_or_wait(units, grant_to(wait, executor));
  if (!ticket) return held(BudgetLease(request_room, units));
  wait->timer.expires_at(WaitClock::now() + limits.send_limit);
  // The timer ends either way: cancelled by the grant, or at the limit.
  wait->timer.async_wait([wait, units, ticket = *ticket, budget = request_room, held = std::move(held)](beast::error_code) {
    if (wait->granted || !budget->withdraw(ticket)) return held(BudgetLease(budget, units));
    held(std::nullopt);
  });
}

asio::awaitable<LocalResponse> ForwardingClient::Impl::exchange(LocalRequest request, std::function<void(int)> on_head,
                                                                BodySinks sinks) {
  auto self = shared_from_this();
  // A place among those forwarded at once and room for its buffers, refused only once no exchange
  // ended answered for a whole send limit: a streamed answer keeps its place at its broker's pace,
  // and the requests queued behind answers the broker takes, however slowly, are still served,
  // while behind a stalled broker (or a local application that answers nothing) they are refused
  // as before. Each such end hands a place to the first waiter, so a waiter's wait is its place in
  // the queue times a limit at most, and the queue is bounded by the requests held.
  const auto arrived = WaitClock::now();
  const auto wait_by = [this, arrived] { return std::max(arrived, last_answered) + limits.send_limit; };
  const auto place = co_await take_room(places, 1, wait_by);
  if (!place) co_return failure(LocalResponse::Outcome::Timeout, "");
  const auto buffers = co_await take_room(buffer_room, kForwardedRequestCost, wait_by);
  if (!buffers) co_return failure(LocalResponse::Outcome::Timeout, "");
  auto response = co_await forward(std::move(request), std::move(on_head), std::move(sinks));
  using Outcome = LocalResponse::Outcome;
  if (response.outcome == Outcome::Complete || response.outcome == Outcome::Streamed ||
      response.outcome == Outcome::TooLarge) {
    last_answered = WaitClock::now();
  }
  co_return response;
}

asio::awaitable<LocalResponse> ForwardingClient::Impl::forward(LocalRequest request, std::function<void(int)> on_head,
                                                               BodySinks sinks) {
  const Deadlines deadlines{.done_by = WaitClock::now() + limits.request_limit,
                            .send_by = WaitClock::now() + limits.send_limit};
  Request req = beast_request(request);
  std::string method = std::move(request.method);
  std::string url = std::move(request.url);

  for (int redirects = 0;; ++redirects) {
    const auto hop = make_hop(url);
    if (!hop) co_return unreachable(url, "only plain HTTP to a loopback address is forwarded");
    req.target(hop->target());
    req.erase("host");
    req.insert("host", hop->authority);

    Sent sent = co_await send_request(*hop, req, method == "HEAD", deadlines);
    // Written: the target is not held a second time beside the URL while the answer comes.
    req.target(std::string_view());
    if (sent.failed()) co_return send_failure(url, *sent.connection, sent.ec);

    const auto location = redirect_location(url, sent.parser->get().base());
    const std::optional<Hop> next = location ? make_hop(*location) : std::nullopt;
    if (!next) co_return co_await read_answer(sent, on_head, sinks);
    if (redirects == kMaxRedirects) co_return unreachable(url, "too many redirects");
    if (!co_await drop_redirect_body(sent)) co_return send_failure(url, *sent.connection, sent.ec);
    redirect_request(req, method, sent.parser->get().result_int(), next->authority == hop->authority);
    url = *location;
  }
}

// On a pooled connection to the hop when there is one, else a fresh one once it has its place.
// A pooled connection that the server closed meanwhile gets one retry on a fresh one.
asio::awaitable<Sent> ForwardingClient::Impl::send_request(const Hop& hop, Request& req, bool head_only,
                                                           const Deadlines& deadlines) {
  Sent sent;
  auto& ec = sent.ec;
  for (int attempt = 0; attempt < 2; ++attempt) {
    sent.connection = attempt == 0 ? take_idle(hop.key) : nullptr;
    const bool reused = sent.connection != nullptr;
    if (!reused) {
      sent.connection = std::make_shared<Connection>(executor);
      sent.connection->key = hop.key;
      auto place = co_await take_connection_place(deadlines.send_by);
      if (!place) {
        sent.connection->expired = Connection::Expired::SendLimit;
        co_return sent;
      }
      sent.connection->place = std::move(*place);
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
                                                                   const BodySinks& sinks) {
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
    const std::uint64_t length = *parser.content_length();
    if (sinks.stream && length > limits.streamed_above && length <= kResponseCap) {
      const auto size = static_cast<std::size_t>(length);
      if (auto stream = sinks.stream(response.status, response.headers, size)) {
        co_return co_await stream_known_length_body(sent, std::move(response), std::move(stream), size);
      }
    }
    co_return co_await read_known_length_body(sent, std::move(response), sinks.place);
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
  auto left = connection.pause();
  // An answer among others of the tunnel's in flight (a flood, a burst) takes past its draw limit
  // only within the first half of the pool.
  auto room = co_await take_room(answer_room, answer_bytes(size, response.headers), WaitClock::now() + limits.send_limit,
                                 kAnswerWaitsText, places->held() > 1);
  // Unread, the answer leaves its connection unusable.
  if (!room) co_return failure(LocalResponse::Outcome::Timeout, "");
  response.room = std::move(*room);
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
    got += co_await read_local(connection, asio::buffer(body + got, kBodyReadBytes), left, ec);
  }
  if (ec || connection.expired != Connection::Expired::No) co_return read_failure(connection, ec);
  response.body = std::move(place.buffer);
  response.body_offset = place.offset;
  response.body_size = size;
  if (sent.parser->keep_alive()) give_back(std::move(sent.connection));
  co_return response;
}

// Read as the stream takes it: each read no larger than its room, straight into the stream's text
// at the end of the room its Base64 takes, and encoded there in place in whole groups of three (the
// last one's bytes wait for the next read). The client's own limit counts only the waits for the
// local application's bytes (read_local), not the stream's waits for its turn or its broker.
asio::awaitable<LocalResponse> ForwardingClient::Impl::stream_known_length_body(Sent& sent, LocalResponse response,
                                                                                std::shared_ptr<AnswerStream> stream,
                                                                                std::size_t size) {
  Connection& connection = *sent.connection;
  // An exchange that ends otherwise (its coroutine destroyed, a throw) leaves no message begun and
  // never ended, which would hold the tunnel's other answers for ever.
  struct CutUnlessEnded {
    AnswerStream& stream;
    bool ended = false;
    ~CutUnlessEnded() {
      if (!ended) stream.cut("the answer's reading ended");
    }
  } guard{*stream};
  std::array<char, 2> carried_bytes{};  // of the last read, short of a group of three
  std::size_t carried = 0;
  std::size_t got = 0;
  auto left = connection.pause();
  const auto failed = [&](const beast::error_code& ec) {
    LocalResponse failed = read_failure(connection, ec);
    guard.ended = true;
    if (stream->cut(failed.error + " after " + std::to_string(got) + " of " + std::to_string(size) + " bytes")) {
      return failure(LocalResponse::Outcome::Streamed, "");
    }
    return failed;
  };
  while (got < size) {
    // The room the stream is told of is the stream's until it appends: it is asked for once the
    // body's next bytes are there, so a stream whose body is late holds none of the tunnel's window.
    beast::error_code ec;
    if (connection.buffer.size() == 0) co_await wait_local(connection, left, ec);
    if (ec || connection.expired != Connection::Expired::No) co_return failed(ec);
    const std::size_t room = co_await stream_room(*stream);
    // The tunnel ended: nobody is left to answer, and the connection goes unread.
    if (room == 0) {
      guard.ended = true;
      co_return failure(LocalResponse::Outcome::Streamed, "");
    }
    const std::size_t want = std::min({std::max<std::size_t>(room / 4 * 3, 3), kStreamReadBytes, size - got});
    std::string& text = stream->text();
    const std::size_t base = text.size();
    const std::size_t most = daemon::foundation::base64_encoded_length(carried + want);
    // Left unwritten: the read fills it. (libstdc++ 12 passes the capacity as the second argument.)
    text.resize_and_overwrite(base + most, [&](char*, std::size_t) { return base + most; });
    char* const bytes = text.data() + base + most - carried - want;
    std::copy_n(carried_bytes.data(), carried, bytes);
    const auto into = asio::buffer(bytes + carried, want);
    std::size_t n = asio::buffer_copy(into, connection.buffer.data());
    connection.buffer.consume(n);
    if (n == 0) n = co_await read_local(connection, into, left, ec);
    if (ec || connection.expired != Connection::Expired::No) {
      text.resize(base);
      co_return failed(ec);
    }
    got += n;
    const std::size_t have = carried + n;
    const std::size_t whole = got == size ? have : have / 3 * 3;
    carried = have - whole;
    std::copy_n(bytes + whole, carried, carried_bytes.data());
    daemon::foundation::base64_encode_overlapping(text.data() + base, bytes, whole);
    text.resize(base + daemon::foundation::base64_encoded_length(whole));
    if (got == size) text += kResponseFrameStreamTail;
    stream->appended(got == size);
  }
  guard.ended = true;
  if (sent.parser->keep_alive()) give_back(std::move(sent.connection));
  response.outcome = LocalResponse::Outcome::Streamed;
  response.body_size = size;
  co_return response;
}

namespace {
// A stream's answer to a wait for room, on the client's context.
struct StreamWait {
  explicit StreamWait(const asio::io_context::executor_type& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool answered = false;
  bool open = false;
};
}  // namespace

asio::awaitable<std::size_t> ForwardingClient::Impl::stream_room(AnswerStream& stream) {
  for (;;) {
    if (const std::size_t room = stream.room()) co_return room;
    auto wait = std::make_shared<StreamWait>(executor);
    stream.wait_for_room([wait](bool open) {
      wait->answered = true;
      wait->open = open;
      wait->timer.cancel();
    });
    while (!wait->answered) {
      wait->timer.expires_at(WaitClock::time_point::max());
      beast::error_code ec;
      co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!wait->open) co_return 0;
  }
}

// A chunked or close-delimited body, or none, through the parser's capped body reader. Of unknown
// length until read, such an answer takes room as its bytes come: a step ahead at first, then as
// much again as it has each time it passes what it took, so that a short one never waits for the
// room of the largest.
asio::awaitable<LocalResponse> ForwardingClient::Impl::read_parsed_body(Sent& sent, LocalResponse response) {
  Connection& connection = *sent.connection;
  ResponseParser& parser = *sent.parser;
  std::size_t covered = parser.is_done() ? 0 : kUnknownLengthStep;
  auto left = connection.pause();
  const auto take_for = [&](std::size_t body_bytes) -> asio::awaitable<bool> {
    const std::size_t units = answer_bytes(body_bytes, response.headers) - response.room.units();
    auto room = co_await take_room(answer_room, units, WaitClock::now() + limits.send_limit, kAnswerWaitsText,
                                   places->held() > 1);
    if (!room) co_return false;
    response.room.absorb(std::move(*room));
    co_return true;
  };
  if (!co_await take_for(covered)) co_return failure(LocalResponse::Outcome::Timeout, "");
  beast::error_code ec;
  auto& body = parser.get().body();
  while (!parser.is_done() && !ec) {
    co_await read_local(connection, parser, left, ec);
    if (ec || body.size() <= covered) continue;
    covered = std::min(kResponseCap, std::max(body.size(), 2 * covered));
    // Unread meanwhile, the answer leaves its connection unusable.
    if (!co_await take_for(covered)) co_return failure(LocalResponse::Outcome::Timeout, "");
  }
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
  response.room.shrink_to(answer_bytes(response.body_size, response.headers));
  if (parser.keep_alive()) give_back(std::move(sent.connection));
  co_return response;
}

ForwardingClient::ForwardingClient(asio::io_context& context, ForwardingLimits limits)
    : impl_(std::make_shared<Impl>(context, std::move(limits))) {
  impl_->join_places();
}

ForwardingClient::~ForwardingClient() = default;

const ForwardingLimits& ForwardingClient::limits() const { return impl_->limits; }

bool ForwardingClient::hold_request(std::size_t bytes, std::function<void(RequestRoom)> held) {
  const auto& budget = impl_->request_room;
  if (budget->past_capacity_with(bytes)) {
    held(RequestRoom{.outcome = RequestRoom::Outcome::PastBound});
    return true;
  }
  if (auto lease = budget->take_now(bytes)) {
    held(RequestRoom{.lease = std::move(*lease)});
    return true;
  }
  impl_->wait_for_request_room(bytes, [held = std::move(held)](std::optional<BudgetLease> lease) {
    if (!lease) return held(RequestRoom{.outcome = RequestRoom::Outcome::TimedOut});
    held(RequestRoom{.lease = std::move(*lease)});
  });
  return false;
}

BudgetLease ForwardingClient::owe_frame(std::size_t bytes) { return impl_->request_room->take_anyway(bytes); }

void ForwardingClient::owe_error_answer(OutgoingFrame& frame) {
  const std::size_t bytes = kOwedErrorCost + frame.text.size();
  frame.owed = impl_->request_room->take_anyway(bytes, false);
  frame.room = impl_->owed_answers->take_anyway(bytes);
}

bool ForwardingClient::owed_answers_within(std::function<void()> ready) {
  return impl_->owed_answers->within_or_wait(std::move(ready));
}

bool ForwardingClient::owed_answers_within() const { return impl_->owed_answers->within(); }

bool ForwardingClient::within_request_bound(std::function<void()> ready) {
  return impl_->request_room->within_or_wait(std::move(ready));
}

bool ForwardingClient::within_request_bound() const { return impl_->request_room->within(); }

std::size_t ForwardingClient::request_bound_held() const { return impl_->request_room->held(); }

bool ForwardingClient::pool_room_wanted(std::function<void()> wanted) {
  return impl_->share->pool_wanted_from(std::move(wanted));
}

void ForwardingClient::set_sends_stalled(bool stalled) { impl_->share->set_sends_stalled(stalled); }
void ForwardingClient::set_broker_pace(std::optional<std::size_t> taken) { impl_->share->set_broker_pace(taken); }

void ForwardingClient::fetch(LocalRequest request, std::function<void(int status)> on_head,
                             std::function<void(LocalResponse)> done, PlaceBody place_body, StreamBody stream_body) {
  auto impl = impl_;
  asio::co_spawn(impl->executor,
                 impl->exchange(std::move(request), std::move(on_head),
                                Impl::BodySinks{std::move(place_body), std::move(stream_body)}),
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
  return std::make_shared<ForwardingClient>(context, std::move(limits));
}

}  // namespace velk::tunnel
