// The forwarding client: Beast HTTP over plain TCP, one coroutine per request on the client's
// context, keep-alive connections pooled per loopback address. Here its face, its share of the
// rooms all tunnels hold and the wait for a request's room; the rest of it is named in
// forwarding_client_impl.h.
#include "tunnel/forwarding/forwarding_client.h"

#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "tunnel/forwarding/forwarding_client_impl.h"

namespace velk::tunnel {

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
