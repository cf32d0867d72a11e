#pragma once
// The device credential: the claim-token exchange that obtains it, dropping it, and picking up
// one that another task saved. Each change is saved as a field-level change to a fresh reload of
// the state file under its lock, never across a request.

#include <string>
#include <string_view>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"

namespace velk::daemon::cloud {

// The URL the claim token is posted to: the stored exchange path joined to the base URL, or the
// path itself when it is an absolute URL. A message error when that URL is neither https nor on
// the base URL's own origin (the token would travel in clear text to another host).
foundation::Result<std::string> credential_exchange_url(std::string_view api_base_url, std::string_view exchange_path);

// False when the state lacks the claim token or the exchange path, or when the cloud answers
// 401 or 403 (nothing changes then). On success the copy takes the credential, its header name
// and the claim state "claimed" with no last error, and those changes are saved; a failed save is
// the error. Any other failure is a message error with the request's text.
foundation::Result<bool> exchange_device_credential_if_possible(const foundation::CloudSyncConfig& config,
                                                                CloudBridgeState& state);

// Drops the credential and its header name from the copy and from the file. A file that holds
// another credential by now (another task's fresh one) keeps it.
foundation::Status clear_device_credential(const foundation::CloudSyncConfig& config, CloudBridgeState& state);

// True when the file holds a credential that the copy does not hold byte for byte; the copy then
// takes the claim state, claim token, exchange path, credential and header name from the file.
// Nothing is saved. A load error is returned.
foundation::Result<bool> reload_device_credential_from_shared_state(const foundation::CloudSyncConfig& config,
                                                                    CloudBridgeState& state);

}  // namespace velk::daemon::cloud
