// A request's exchange through the forwarding client: its place among those forwarded at once,
// each hop sent on a kept or fresh connection, the redirects followed, and the final answer read.
// An answer of known length is read straight into its body (or into a stream as its broker takes
// it) in large reads; only a chunked or close-delimited one goes through the parser's body reader.
#include "tunnel/forwarding/forwarding_client_impl.h"

#include <algorithm>
#include <array>

#include "daemon/foundation/base64.h"

namespace velk::tunnel {

namespace {

LocalResponse failure(LocalResponse::Outcome outcome, std::string error) {
  LocalResponse r;
  r.outcome = outcome;
  r.error = std::move(error);
  return r;
}

// The most one read of a body of known length asks for.
constexpr std::size_t kBodyReadBytes = 1024 * 1024;
// The most one read of a streamed body asks for: whole groups of three, so that its Base64 makes
// fragments of at most the stream's own bound.
constexpr std::size_t kStreamReadBytes = 288 * 1024;
// The room an answer of unknown length takes ahead of its first bytes.
constexpr std::size_t kUnknownLengthStep = 64 * 1024;
constexpr std::string_view kAnswerWaitsText = "tunnel answer waits for room";

// What an answer's frame holds of it: the body in Base64, its head and the frame's own text.
std::size_t answer_bytes(std::size_t body_size, const HeaderLines& headers) {
  std::size_t size = daemon::foundation::base64_encoded_length(body_size) + 256;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 8;
  return size;
}

// What the kernel holds read for the socket; none where it cannot say.
std::size_t bytes_queued(tcp::socket& socket) {
  beast::error_code ec;
  const std::size_t bytes = socket.available(ec);
  return ec ? 0 : bytes;
}

LocalResponse read_failure(const Connection& c, const beast::error_code& ec) {
  return failure(LocalResponse::Outcome::ReadFailed,
                 "error reading a body from connection: " +
                     (c.expired != Connection::Expired::No ? std::string("operation timed out")
                      : ec == asio::error::eof           ? std::string("unexpected end of file")
                                                         : ec.message()));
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

}  // namespace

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
  bool at_hand = false;
  bool waited_for_rest = false;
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
    // What the socket holds is read without a wait whatever the server does next (a reset too):
    // once it holds the rest, the answer need not be read ahead of its turn, into memory or a file.
    // The rest is waited for there a while first: a server sending its answer in pieces has it all
    // in the socket soon, where reading ahead would put most of it in a file meanwhile.
    if (!at_hand && !waited_for_rest && size - got > connection.buffer.size()) {
      waited_for_rest = true;
      co_await wait_for_bytes(connection, size - got - connection.buffer.size(), limits.rest_wait, left, ec);
      if (ec || connection.expired != Connection::Expired::No) co_return failed(ec);
    }
    if (!at_hand && size - got <= connection.buffer.size() + bytes_queued(connection.socket)) {
      at_hand = true;
      stream->rest_at_hand();
    }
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

}  // namespace velk::tunnel
