#pragma once
// The forwarding client's inside (ForwardingClient::Impl), private to its files: its face and the
// room a request waits for (forwarding_client.cpp), its connections kept for the next request
// (forwarding_connection.cpp), and a request's exchange through its hops to its answer's body
// (forwarding_exchange.cpp). It brings Beast in, so nothing else
// includes it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/foundation/log.h"
#include "tunnel/forwarding/forwarding_client_parts.h"
#include "tunnel/forwarding/request_forwarding.h"

namespace velk::tunnel {

// The client's own files name its parts unqualified.
using namespace forwarding_parts;

namespace forwarding_parts {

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

// A wait for units granted on the client's context: its timer stops it at its limit.
struct Wait {
  explicit Wait(const asio::io_context::executor_type& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool granted = false;
};

// What runs when the units are taken for a wait: it is told so on the client's context.
inline std::function<void()> grant_to(const std::shared_ptr<Wait>& wait, const asio::io_context::executor_type& executor) {
  return [wait, executor] {
    asio::post(executor, [wait] {
      wait->granted = true;
      wait->timer.cancel();
    });
  };
}

}  // namespace forwarding_parts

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

  // The connections kept for the next request (forwarding_connection.cpp).
  // Joins the process's connection places; a client over its part lets its idle connections go
  // when another waits.
  void join_places();
  asio::awaitable<std::optional<ConnectionPlace>> take_connection_place(WaitClock::time_point by);

  // The oldest pooled connection to `key` that may serve again; the kernel is asked only of those
  // looked at for it.
  std::shared_ptr<Connection> take_idle(const std::string& key);

  // Kept for the next request, unless a request of this client waits for a place (closing it
  // frees one) or the client holds more than its part of the places.
  void give_back(std::shared_ptr<Connection> connection);
  void shed_idle();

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

}  // namespace velk::tunnel
