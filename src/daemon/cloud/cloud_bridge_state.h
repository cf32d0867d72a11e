#pragma once
// Where the device stands with the cloud, kept in "cloud-bridge-state.json": identity from the
// registration, claim data, the device credential, attempt times and the last cloud error.
// No task keeps it between passes; each loads its own copy and saves its changes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "provisioner/install_plan.h"

namespace velk::daemon::cloud {

// The version this build writes a new record with; a record's own is written back as it was read.
inline constexpr std::uint16_t kCloudBridgeStateVersion = 1;

struct CloudBridgeState {
  std::uint16_t version = kCloudBridgeStateVersion;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> claim_code;
  std::optional<std::string> claim_state;
  std::optional<std::string> claim_token;
  std::optional<std::string> credential_exchange_path;
  std::optional<std::string> device_credential;
  std::optional<std::string> credential_header_name;
  std::optional<std::uint64_t> registered_at_unix;
  std::optional<std::uint64_t> last_registration_attempt_unix;
  std::optional<std::uint64_t> last_telemetry_attempt_unix;
  std::optional<std::uint64_t> last_telemetry_accepted_unix;
  std::optional<std::string> last_error;
  bool already_registered = false;
  // Keys a later build wrote, written back as they were: the file is written whatever its
  // version (it carries the credential), so a later build's own keys outlive this one.
  common::json::Value kept;

  CloudBridgeState clone() const { return *this; }
  bool operator==(const CloudBridgeState&) const = default;
};

// The record from its file. A missing file gives the default record. A file that does not read
// strictly is read from its leading JSON value (with a warning); one beyond that is moved to
// "*.json.corrupt" and gives the default record. The only error is `Io` for an existing file that
// cannot be read as UTF-8 text. Takes the file's lock while it reads, so a repair never moves
// aside a file that another task has just written; never call it inside an update's change.
foundation::Result<CloudBridgeState> load_cloud_bridge_state(const std::filesystem::path& path);

// As load_cloud_bridge_state, for a task that loaded the file earlier in its pass: damage that
// the pass's load warned about is not warned about again.
foundation::Result<CloudBridgeState> reload_cloud_bridge_state(const std::filesystem::path& path);

// Writes the whole record atomically (atomic_write_json) under the file's lock.
foundation::Status save_cloud_bridge_state(const std::filesystem::path& path, const CloudBridgeState& state);

// Saves a task's changes without undoing anyone else's: under the file's lock, reloads the file
// and applies every field in which `changed` differs from `base` (the copy the task loaded;
// clearing a field counts as a change), then writes. When the reload cannot read the file (it
// was damaged beyond repair and moved aside, or cannot be read at all), `changed` is written
// whole instead, so the device's identity never falls back to a default record. Returns the
// record as written.
foundation::Result<CloudBridgeState> save_cloud_bridge_state_changes(const std::filesystem::path& path,
                                                                     const CloudBridgeState& base,
                                                                     const CloudBridgeState& changed);

// Every field of `changed` that differs from `base`, applied to `target`.
void apply_cloud_bridge_state_changes(CloudBridgeState& target, const CloudBridgeState& base,
                                      const CloudBridgeState& changed);

// Reload, change, write under the file's lock. When the reload cannot read the file, `whole` (the
// caller's own record with its change made) is written instead. Returns the record as written.
foundation::Result<CloudBridgeState> update_cloud_bridge_state(const std::filesystem::path& path,
                                                               const CloudBridgeState& whole,
                                                               const std::function<void(CloudBridgeState&)>& change);

// The shell and file bridges' view: the stored device id (untrimmed) with the whole record, when
// setup is complete, the cloud is configured and a device id is known; none while the bootstrap or
// bridge state stands unreadable (said once by foundation/state_writes.h).
foundation::Result<std::optional<std::pair<std::string, CloudBridgeState>>> load_cloud_bridge_identity_state(
    const foundation::RuntimeDaemonConfig& config);

// The install plan's device name, else the recorded one (either trimmed, when not blank), else
// the fallback unchanged.
std::string runtime_device_name(const std::string& fallback, const std::optional<provisioner::InstallPlan>& plan,
                                const CloudBridgeState& state);

namespace detail {
foundation::Status write_cloud_bridge_state_unlocked(const std::filesystem::path& path, const CloudBridgeState& state);
}

}  // namespace velk::daemon::cloud

template <>
struct velk::common::json::Record<velk::daemon::cloud::CloudBridgeState> {
  static constexpr std::string_view name = "CloudBridgeState";
  static constexpr auto kept_keys = &velk::daemon::cloud::CloudBridgeState::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::daemon::cloud::CloudBridgeState;
    return std::tuple{required("version", &T::version),
                      nullable("device_id", &T::device_id),
                      nullable("device_name", &T::device_name),
                      nullable("claim_code", &T::claim_code),
                      nullable("claim_state", &T::claim_state),
                      nullable("claim_token", &T::claim_token),
                      nullable("credential_exchange_path", &T::credential_exchange_path),
                      nullable("device_credential", &T::device_credential),
                      nullable("credential_header_name", &T::credential_header_name),
                      nullable("registered_at_unix", &T::registered_at_unix),
                      nullable("last_registration_attempt_unix", &T::last_registration_attempt_unix),
                      nullable("last_telemetry_attempt_unix", &T::last_telemetry_attempt_unix),
                      nullable("last_telemetry_accepted_unix", &T::last_telemetry_accepted_unix),
                      nullable("last_error", &T::last_error),
                      defaulted("already_registered", &T::already_registered)};
  }
};
