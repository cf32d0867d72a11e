#include "tunnel/connection/supervisor.h"

#include <array>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/foundation/log.h"
#include "tunnel/wire/debug_text.h"
#include "tunnel/runtime/runtime.h"

namespace velk::tunnel {

namespace asio = boost::asio;
namespace log = daemon::foundation::log;

namespace {

constexpr std::string_view kGiveUpMessage =
    "tunnel supervisor giving up after repeated auth failures; credential will be re-exchanged by the daemon sync "
    "loop and the tunnel will be republished from the periodic health check";

}  // namespace

std::uint64_t reconnect_backoff_seconds(std::uint32_t consecutive_failures, std::uint64_t cap) {
  const std::uint64_t power =
      consecutive_failures >= 64 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << consecutive_failures;
  return std::min(power, cap);
}

bool has_auth_failure_marker(std::string_view error_text) {
  constexpr std::array<std::string_view, 4> kMarkers = {"401", "Unauthorized", "403", "Forbidden"};
  for (const auto marker : kMarkers) {
    if (error_text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

struct TunnelSupervisor::Loop {
  TunnelRuntime& runtime;
  TunnelClientConfig config;
  std::shared_ptr<TunnelSlot> tunnel;
  std::shared_ptr<PublicUrlSlot> public_url;
  std::shared_ptr<const StopFlag> stop;
  SupervisorTimings timings;
  std::function<void()> on_give_up;
  asio::steady_timer timer;
  std::uint32_t consecutive_failures = 0;

  bool stopped() const { return stop->stop.load(); }
  log::Field id_field() const { return {"application_id", config.application_id}; }
};

TunnelSupervisor::TunnelSupervisor(TunnelRuntime& runtime, TunnelClientConfig config,
                                   std::shared_ptr<TunnelSlot> tunnel, std::shared_ptr<PublicUrlSlot> public_url,
                                   std::shared_ptr<const StopFlag> stop, SupervisorTimings timings,
                                   std::function<void()> on_give_up)
    : loop_(new Loop{runtime, std::move(config), std::move(tunnel), std::move(public_url), std::move(stop), timings,
                     std::move(on_give_up), asio::steady_timer(runtime.next_context())}) {}

TunnelSupervisor::~TunnelSupervisor() = default;

namespace {

// The loop's steps as callbacks; each holds the supervisor alive.
struct Steps {
  static void top(std::shared_ptr<TunnelSupervisor> self, TunnelSupervisor::Loop& loop) {
    if (loop.stopped()) return finish(loop);
    loop.timer.expires_after(loop.timings.poll_interval);
    loop.timer.async_wait([self = std::move(self), &loop](const boost::system::error_code&) mutable {
      if (loop.stopped()) return finish(loop);
      bool ended = false;
      {
        std::lock_guard lock(loop.tunnel->mu);
        ended = !loop.tunnel->tunnel || loop.tunnel->tunnel->is_finished();
      }
      if (!ended) return top(std::move(self), loop);
      reconnect(std::move(self), loop);
    });
  }

  static void reconnect(std::shared_ptr<TunnelSupervisor> self, TunnelSupervisor::Loop& loop) {
    const auto backoff = reconnect_backoff_seconds(loop.consecutive_failures, loop.timings.max_backoff_seconds);
    log::event(log::Level::Warn, kPublisherTarget, "tunnel disconnected; reconnecting",
               {loop.id_field(), {"backoff_seconds", std::to_string(backoff)}});
    loop.timer.expires_after(loop.timings.backoff_unit * static_cast<std::int64_t>(backoff));
    loop.timer.async_wait([self = std::move(self), &loop](const boost::system::error_code&) mutable {
      start_tunnel(loop.runtime, loop.config, [self = std::move(self), &loop](TunnelResult<TunnelHandle> result) mutable {
        if (result) return connected(std::move(self), loop, std::move(*result));
        failed(std::move(self), loop, result.error());
      });
    });
  }

  static void connected(std::shared_ptr<TunnelSupervisor> self, TunnelSupervisor::Loop& loop, TunnelHandle handle) {
    auto url = handle.public_url();
    log::event(log::Level::Info, kPublisherTarget, "tunnel reconnected", {loop.id_field(), {"public_url", optional_debug_text(url)}});
    {
      std::lock_guard lock(loop.public_url->mu);
      loop.public_url->url = std::move(url);
    }
    std::optional<TunnelHandle> old;
    {
      std::lock_guard lock(loop.tunnel->mu);
      old = std::exchange(loop.tunnel->tunnel, std::move(handle));
    }
    loop.consecutive_failures = 0;
    top(std::move(self), loop);
  }

  static void failed(std::shared_ptr<TunnelSupervisor> self, TunnelSupervisor::Loop& loop, const TunnelError& error) {
    if (loop.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++loop.consecutive_failures;
    const std::string text = error.to_string();
    const log::Field count{"consecutive_failures", std::to_string(loop.consecutive_failures)};
    if (has_auth_failure_marker(text) && loop.consecutive_failures > kAuthFailureGiveUpThreshold) {
      log::event(log::Level::Error, kPublisherTarget, kGiveUpMessage, {loop.id_field(), count, {"error", text}});
      if (loop.on_give_up) loop.on_give_up();
      return finish(loop);
    }
    log::event(log::Level::Warn, kPublisherTarget, "tunnel reconnect failed", {loop.id_field(), count, {"error", text}});
    top(std::move(self), loop);
  }

  static void finish(TunnelSupervisor::Loop& loop) {
    log::event(log::Level::Info, kPublisherTarget, "tunnel reconnect supervisor stopped", {loop.id_field()});
  }
};

}  // namespace

void TunnelSupervisor::run(std::shared_ptr<TunnelSupervisor> supervisor) {
  auto& loop = *supervisor->loop_;
  asio::post(loop.timer.get_executor(), [supervisor = std::move(supervisor), &loop]() mutable {
    Steps::top(std::move(supervisor), loop);
  });
}

}  // namespace velk::tunnel
