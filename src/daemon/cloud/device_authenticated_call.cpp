#include "daemon/cloud/device_authenticated_call.h"

#include <mutex>

#include <fmt/format.h>

#include "daemon/cloud/credential_exchange.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/tick_work.h"
#include "daemon/foundation/timed_mutex.h"

namespace velk::daemon::cloud {

namespace log = foundation::log;
using foundation::Status;

namespace {

bool is_rejection(const CloudRequestError& error) { return error.status == 401 || error.status == 403; }

// "claimed" in any ASCII letter case, nothing around it.
bool is_claimed(const CloudBridgeState& state) {
  if (!state.claim_state || state.claim_state->size() != 7) return false;
  constexpr std::string_view kClaimed = "claimed";
  for (std::size_t i = 0; i < kClaimed.size(); ++i) {
    char c = (*state.claim_state)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kClaimed[i]) return false;
  }
  return true;
}

// Forgets the registration so that the next sync registers the device again.
Status clear_registration(const foundation::CloudSyncConfig& config, CloudBridgeState& state,
                          std::string_view last_error) {
  const CloudBridgeState base = state;
  state.device_id.reset();
  state.device_name.reset();
  state.claim_code.reset();
  state.claim_state.reset();
  state.claim_token.reset();
  state.credential_exchange_path.reset();
  state.device_credential.reset();
  state.credential_header_name.reset();
  state.already_registered = false;
  state.last_error = std::string(last_error);
  auto saved = save_cloud_bridge_state_changes(config.bridge_state_path, base, state);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

// Tasks that start without a credential (the sync, the turn pass and the bridges right after a
// registration, say) take turns: the one that waited reads the credential the first one saved
// instead of spending the claim token a second time. The holder waits on the cloud's answer: the
// tick's sync does not wait on it beyond a moment (foundation/tick_work.h).
foundation::TimedMutex& first_credential_mutex() {
  static foundation::TimedMutex mutex;
  return mutex;
}

constexpr std::string_view kFirstCredentialBusy =
    "another task is obtaining the device credential; the call is left for a later tick";

constexpr std::string_view kExchangeNotPersisted = "cloud device credential exchange did not persist a usable credential";

}  // namespace

foundation::Result<bool> obtain_first_device_credential(const foundation::CloudSyncConfig& config,
                                                        CloudBridgeState& state) {
  const auto first_credential = foundation::lock_unless_the_tick_would_wait(first_credential_mutex());
  if (!first_credential.owns_lock()) return foundation::fail_message(std::string(kFirstCredentialBusy));
  if (VELK_TRY(reload_device_credential_from_shared_state(config, state))) return true;
  return exchange_device_credential_if_possible(config, state);
}

Status run_device_authenticated_attempts(const foundation::CloudSyncConfig& config, CloudBridgeState& state,
                                         const CloudCredentialAttempt& attempt) {
  if (!state.device_credential) {
    const auto first_credential = foundation::lock_unless_the_tick_would_wait(first_credential_mutex());
    if (!first_credential.owns_lock()) return foundation::fail_message(std::string(kFirstCredentialBusy));
    auto reloaded = reload_device_credential_from_shared_state(config, state);
    if (!reloaded) return std::unexpected(std::move(reloaded.error()));
    if (!*reloaded) {
      auto exchanged = exchange_device_credential_if_possible(config, state);
      if (!exchanged) return std::unexpected(std::move(exchanged.error()));
      if (!*exchanged) {
        if (is_claimed(state)) {
          log::warn("previously-claimed device lost credential exchange; clearing registration for re-registration");
          auto cleared = clear_registration(
              config, state, "claimed-device credential exchange failed; clearing registration for re-registration");
          if (!cleared) return cleared;
        }
        return foundation::fail_message(
            "cloud device credential is unavailable and claim-token exchange did not return a fresh credential");
      }
    }
    if (!state.device_credential) return foundation::fail_message(std::string(kExchangeNotPersisted));
  }

  auto first = attempt(std::string(*state.device_credential));
  if (!first) return {};
  if (!is_rejection(*first)) return foundation::fail_message(std::move(first->message));
  const std::string first_rejection = std::move(first->message);

  auto reloaded = reload_device_credential_from_shared_state(config, state);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (*reloaded) {
    if (!state.device_credential) {
      return foundation::fail_message("cloud device credential reload did not persist a usable credential");
    }
    auto second = attempt(std::string(*state.device_credential));
    if (!second) return {};
    if (!is_rejection(*second)) return foundation::fail_message(std::move(second->message));
  }

  if (auto cleared = clear_device_credential(config, state); !cleared) return cleared;
  auto exchanged = exchange_device_credential_if_possible(config, state);
  if (!exchanged) return std::unexpected(std::move(exchanged.error()));
  if (*exchanged) {
    if (!state.device_credential) return foundation::fail_message(std::string(kExchangeNotPersisted));
    auto last = attempt(std::string(*state.device_credential));
    if (!last) return {};
    return foundation::fail_message(std::move(last->message));
  }
  if (is_claimed(state)) {
    log::warn("claimed device credential rejected and exchange failed; clearing registration for re-registration");
    auto cleared =
        clear_registration(config, state, "claimed-device credential rejected; clearing registration for re-registration");
    if (!cleared) return cleared;
  }
  return foundation::fail_message(fmt::format(
      "cloud device credential was rejected and claim-token exchange did not return a fresh credential: {}",
      first_rejection));
}

}  // namespace velk::daemon::cloud
