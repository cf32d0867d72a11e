#pragma once
// The reconnect supervisor of one published application: it polls the application's tunnel slot
// and, once the tunnel has ended, opens a new one after an exponential back-off, until the stop
// flag is set or repeated authentication refusals make it give up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/connection/connection.h"

namespace velk::tunnel {

inline constexpr std::string_view kPublisherTarget = "velk_tunnel::publisher";

struct SupervisorTimings {
  std::chrono::milliseconds poll_interval{1'000};
  std::chrono::milliseconds backoff_unit{1'000};  // the length of one back-off second
  std::uint64_t max_backoff_seconds = 30;
};

inline constexpr std::uint32_t kAuthFailureGiveUpThreshold = 9;

// The slots an application's entry shares with its supervisor.
struct TunnelSlot {
  std::mutex mu;
  std::optional<TunnelHandle> tunnel;
};
struct PublicUrlSlot {
  std::mutex mu;
  std::optional<std::string> url;
};
struct StopFlag {
  std::atomic<bool> stop{false};
};

// min(2^failures, cap) in whole seconds, saturating.
std::uint64_t reconnect_backoff_seconds(std::uint32_t consecutive_failures, std::uint64_t cap);
// "401", "Unauthorized", "403" or "Forbidden" in the text, case-sensitive.
bool has_auth_failure_marker(std::string_view error_text);

class TunnelSupervisor : public std::enable_shared_from_this<TunnelSupervisor> {
 public:
  // `on_give_up` runs once, on giving up, before "tunnel reconnect supervisor stopped".
  TunnelSupervisor(TunnelRuntime& runtime, TunnelClientConfig config, std::shared_ptr<TunnelSlot> tunnel,
                   std::shared_ptr<PublicUrlSlot> public_url, std::shared_ptr<const StopFlag> stop,
                   SupervisorTimings timings, std::function<void()> on_give_up);
  ~TunnelSupervisor();

  // Starts the loop on the runtime; it keeps itself alive until it ends.
  static void run(std::shared_ptr<TunnelSupervisor> supervisor);

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
};

}  // namespace velk::tunnel
