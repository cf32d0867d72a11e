#pragma once
// Registering the device with the cloud (authorised by the prototype access key) and the
// registration step of a sync: storing an accepted answer, or the conflict rule for a device
// that the cloud already knows as claimed.

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/cloud_request_error.h"
#include "daemon/cloud/registration_records.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"

namespace velk::daemon::cloud {

inline constexpr std::string_view kRegistrationConflictLastError =
    "Device already registered and claimed \u2014 decommission or reset from the velk Cloud dashboard.";
inline constexpr std::string_view kRegistrationConflictWarning =
    "device serial is already registered and claimed; stopping registration retries. Decommission or reset from "
    "the dashboard.";

// POST "/api/v1/devices/register". The error keeps its HTTP status beside the message, so that a
// conflict is told by the status itself and never by text that an error body could carry.
CloudResult<DeviceRegistrationResponse> post_register_device(const foundation::CloudSyncConfig& config,
                                                             const CloudRegistrationPayload& payload);

// The cloud refuses a serial that is registered and claimed already with 409.
bool is_registration_conflict(const CloudRequestError& error);

// The copy takes an accepted answer (texts as received); nothing is saved.
void apply_registration_response(CloudBridgeState& state, const DeviceRegistrationResponse& answer);

enum class RegistrationOutcome { Registered, Conflict };

// One registration attempt of a sync, for a state without a device id. The attempt time is set
// first. Registered: the copy holds the answer and the caller saves it. Conflict: the copy is
// marked, saved (a failed save is ignored) and a warning logged; the sync ends without outcome.
// Any other failure is a message error with the request's text, and nothing is saved.
foundation::Result<RegistrationOutcome> register_device(const foundation::CloudSyncConfig& config,
                                                        CloudBridgeState& state,
                                                        const CloudRegistrationPayload& payload);

}  // namespace velk::daemon::cloud
