#include "daemon/gateway/runtime_selection.h"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/foundation/text.h"
#include "daemon/providers/provider_kinds.h"

namespace velk::daemon::gateway {

namespace {

using providers::ProviderConfigEntry;

std::optional<std::string> non_empty_trimmed(std::string_view text) {
  std::string trimmed = foundation::trimmed(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Both names normalise, to the same kind.
bool matches(std::string_view name, std::string_view kind) {
  const auto normalised = providers::normalize_gateway_provider_key(name);
  return normalised && *normalised == kind;
}

const ProviderConfigEntry* first_entry_of_kind(const std::vector<ProviderConfigEntry>& entries,
                                               std::string_view kind) {
  const auto found = std::ranges::find_if(entries, [&](const ProviderConfigEntry& e) { return matches(e.kind, kind); });
  return found == entries.end() ? nullptr : &*found;
}

std::string entry_provider(const ProviderConfigEntry& entry) {
  if (entry.provider_id) {
    if (auto id = non_empty_trimmed(*entry.provider_id)) return *id;
  }
  return providers::runtime_provider_id_for_kind(entry.kind);
}

// The turn's model, else the selected model (as stored), else the entry's default model.
std::optional<std::string> model_from(const std::optional<std::string>& turn_model,
                                      const std::optional<std::string>& selected_model,
                                      const ProviderConfigEntry* entry) {
  if (turn_model) return turn_model;
  if (selected_model) return selected_model;
  if (entry) return non_empty_trimmed(entry->default_model);
  return std::nullopt;
}

}  // namespace

foundation::Result<GatewayTurnRuntimeSelection> gateway_turn_runtime_selection(
    const CloudGatewayTurn& turn, const std::optional<provisioner::InstallPlan>& plan,
    const std::optional<providers::ProviderConfigSyncState>& state) {
  const std::optional<std::string> turn_model = non_empty_trimmed(turn.model_name);
  const auto turn_kind = providers::normalize_gateway_provider_key(turn.model_provider);

  if (state) {
    const auto& entries = state->providers;
    if (turn_kind) {
      const ProviderConfigEntry* entry = first_entry_of_kind(entries, *turn_kind);
      if (!entry) {
        return foundation::fail_message(fmt::format(
            "Selected profile provider '{}' is not configured on this Ondrel Agent.", turn.model_provider));
      }
      return GatewayTurnRuntimeSelection{entry_provider(*entry), model_from(turn_model, std::nullopt, entry)};
    }
    const auto selected_kind = state->selected_provider
                                   ? providers::normalize_gateway_provider_key(*state->selected_provider)
                                   : std::nullopt;
    if (selected_kind && entries.empty()) {
      return GatewayTurnRuntimeSelection{providers::runtime_provider_id_for_kind(*selected_kind),
                                         model_from(turn_model, state->selected_model, nullptr)};
    }
    if (!entries.empty()) {
      const ProviderConfigEntry* entry = selected_kind ? first_entry_of_kind(entries, *selected_kind) : nullptr;
      if (!entry) entry = &entries.front();
      return GatewayTurnRuntimeSelection{entry_provider(*entry), model_from(turn_model, state->selected_model, entry)};
    }
  }

  // Without a usable state, only the provisioned provider can serve the turn.
  std::optional<std::string_view> provisioned;
  if (plan && plan->llm_provider) provisioned = providers::normalize_gateway_provider_key(plan->llm_provider->kind);
  if (provisioned && turn_kind && *turn_kind != *provisioned) {
    return foundation::fail_message(fmt::format(
        "Selected profile provider '{}' is not provisioned on this Ondrel Agent. The active device runtime is '{}' "
        "and cross-provider runtime switching is not supported yet.",
        turn.model_provider, *provisioned));
  }
  return GatewayTurnRuntimeSelection{std::nullopt, turn_model};
}

}  // namespace velk::daemon::gateway
