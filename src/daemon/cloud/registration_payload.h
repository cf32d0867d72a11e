#pragma once
// The particulars a device registers with, built afresh on every sync from the bootstrap
// state, the install plan, the bridge state and the tick's health snapshot.

#include <optional>
#include <string>

#include "common/bootstrap_state.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/registration_records.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/version.h"
#include "daemon/health/health_records.h"
#include "daemon/health/network_addresses.h"
#include "provisioner/install_plan.h"

namespace velk::daemon::cloud {

inline constexpr std::string_view kRegistrationSite = "On-device runtime";
inline constexpr std::string_view kRegistrationFirmwareVersion = foundation::kDaemonVersion;

// The trimmed serial; else "MAC-" and the trimmed MAC without ":" in upper case; else "DUVO-"
// and the first 12 characters of the trimmed "/etc/machine-id" (below the system root), upper-cased,
// when it holds at least 12 bytes. None when none of these is usable.
std::optional<std::string> registration_serial_number(const common::DeviceIdentity& identity);

// Fails only without a serial: "cloud registration requires a serial number or primary MAC in
// bootstrap state".
foundation::Result<CloudRegistrationPayload> build_registration_payload(
    const common::BootstrapState& bootstrap, const std::optional<provisioner::InstallPlan>& plan,
    const CloudBridgeState& state, const health::RuntimeHealthSnapshot& snapshot,
    const health::NetworkStack& network = {});

}  // namespace velk::daemon::cloud
