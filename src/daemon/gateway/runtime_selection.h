#pragma once
// Which agent-runtime provider and model serve a claimed gateway turn: the synced provider state
// decides when it loaded, the provisioned provider only when it did not (or holds nothing usable).
// Pure: no files, network or clock.

#include <optional>
#include <string>

#include "daemon/foundation/daemon_error.h"
#include "daemon/gateway/turn_claim_records.h"
#include "daemon/providers/provider_records.h"
#include "provisioner/install_plan.h"

namespace velk::daemon::gateway {

struct GatewayTurnRuntimeSelection {
  std::optional<std::string> provider;  // the runtime's provider id, as the CLI's "--provider" wants it
  std::optional<std::string> model;
  bool operator==(const GatewayTurnRuntimeSelection&) const = default;
};

// A turn naming a provider that the loaded state lacks, or (without state) one other than the
// provisioned provider, is rejected with a Message for the failure completion.
foundation::Result<GatewayTurnRuntimeSelection> gateway_turn_runtime_selection(
    const CloudGatewayTurn& turn, const std::optional<provisioner::InstallPlan>& plan,
    const std::optional<providers::ProviderConfigSyncState>& state);

}  // namespace velk::daemon::gateway
