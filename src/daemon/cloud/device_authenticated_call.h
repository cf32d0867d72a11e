#pragma once
// The one way a task calls the cloud as the device: the credential is supplied (reloaded from the
// shared state file or obtained by the claim-token exchange when the copy holds none), and a
// rejection (401 or 403) is answered by a reload, then by a fresh exchange, each followed by one
// more attempt. A claimed device that can obtain no credential has its registration cleared so
// that the next sync registers it again.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/cloud_request_error.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"

namespace velk::daemon::cloud {

// One attempt of a call: nothing on success, else the request's error.
using CloudCredentialAttempt = std::function<std::optional<CloudRequestError>(const std::string& credential)>;

// The first credential of a device without one, as the wrapper obtains it: taken from the file
// when another task saved one, else by the claim-token exchange (exchange_device_credential_if_possible),
// one task at a time. On the tick's work (foundation/tick_work.h) a task that holds that turn
// longer than a moment fails the call with a text saying it is left for a later tick; the
// wrapper below does the same.
foundation::Result<bool> obtain_first_device_credential(const foundation::CloudSyncConfig& config,
                                                        CloudBridgeState& state);

// The wrapper's steps around `attempt`, made at most three times. The copy is changed in place.
foundation::Status run_device_authenticated_attempts(const foundation::CloudSyncConfig& config,
                                                     CloudBridgeState& state, const CloudCredentialAttempt& attempt);

namespace detail {
template <class R>
struct CloudResultValue;
template <class T>
struct CloudResultValue<CloudResult<T>> {
  using type = T;
};
}  // namespace detail

// `call(credential)` returns a CloudResult<T>; the result is its value, or a DaemonError: the
// call's message (status dropped), an error of the reload, exchange or save, or the wrapper's own.
template <class Call>
auto device_authenticated_cloud_call(const foundation::CloudSyncConfig& config, CloudBridgeState& state, Call&& call)
    -> foundation::Result<typename detail::CloudResultValue<std::invoke_result_t<Call&, const std::string&>>::type> {
  using T = typename detail::CloudResultValue<std::invoke_result_t<Call&, const std::string&>>::type;
  if constexpr (std::is_void_v<T>) {
    return run_device_authenticated_attempts(config, state,
                                             [&](const std::string& credential) -> std::optional<CloudRequestError> {
                                               auto result = call(credential);
                                               if (!result) return std::move(result.error());
                                               return std::nullopt;
                                             });
  } else {
    std::optional<T> value;
    auto done = run_device_authenticated_attempts(
        config, state, [&](const std::string& credential) -> std::optional<CloudRequestError> {
          auto result = call(credential);
          if (!result) return std::move(result.error());
          value.emplace(std::move(*result));
          return std::nullopt;
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*value);
  }
}

// Runs `work` on the blocking pool and returns once it has finished (the core's runtime
// provides it; tests may run the work in place). It may throw when the work cannot be run.
using BlockingRunner = std::function<void(std::function<void()> work)>;

// The value of a state call together with the copy as the wrapper left it; a call without a
// value gives std::monostate.
template <class T>
struct CloudStateCallResult {
  T value;
  CloudBridgeState state;
};

// The wrapper on the blocking pool, for the asynchronous bridges. On an error the moved copy is
// dropped (what the wrapper saved stays saved). A task that fails to run or throws gives
// "blocking cloud call task join error: {}".
template <class Call>
auto run_blocking_cloud_state_call(const BlockingRunner& run_blocking, const foundation::CloudSyncConfig& config,
                                   CloudBridgeState state, Call call) {
  using T = typename detail::CloudResultValue<std::invoke_result_t<Call&, const std::string&>>::type;
  using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Out = foundation::Result<CloudStateCallResult<V>>;
  auto join_error = [](std::string_view what) {
    return Out(foundation::fail_message("blocking cloud call task join error: " + std::string(what)));
  };
  std::optional<Out> out;
  try {
    run_blocking([&out, &join_error, config = config, state = std::move(state), call = std::move(call)]() mutable {
      try {
        auto result = device_authenticated_cloud_call(config, state, call);
        if (!result) {
          out.emplace(std::unexpected(std::move(result.error())));
        } else if constexpr (std::is_void_v<T>) {
          out.emplace(CloudStateCallResult<V>{std::monostate{}, std::move(state)});
        } else {
          out.emplace(CloudStateCallResult<V>{std::move(*result), std::move(state)});
        }
      } catch (const std::exception& error) {
        out.emplace(join_error(error.what()));
      } catch (...) {
        out.emplace(join_error("task panicked"));
      }
    });
  } catch (const std::exception& error) {
    return join_error(error.what());
  }
  if (!out) return join_error("task was cancelled");
  return std::move(*out);
}

}  // namespace velk::daemon::cloud
