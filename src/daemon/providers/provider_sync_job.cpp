#include "daemon/providers/provider_sync_job.h"

#include <fmt/format.h>

#include "common/redact.h"
#include "daemon/foundation/command_runner.h"
#include "daemon/foundation/state_file_lock.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/providers/materialize.h"
#include "daemon/providers/provider_catalog.h"
#include "daemon/providers/provider_kinds.h"
#include "daemon/providers/provider_state_file.h"

namespace velk::daemon::providers {

using foundation::DaemonError;
using foundation::fail;

namespace {

// The keys a later build wrote at the top of the file as it is now; none where it does not read.
common::json::Value kept_keys_of_file(const std::filesystem::path& path) {
  auto text = read_provider_state_text(path);
  if (!text || !*text) return {};
  auto saved = parse_provider_config_sync_state(**text);
  if (!saved) return {};
  return std::move(saved->kept);
}

}  // namespace

foundation::Result<ProviderConfigSyncState> sync_provider_configuration(
    const std::filesystem::path& setup_root, const std::optional<common::json::Value>& payload,
    std::chrono::nanoseconds timeout) {
  if (!payload) return foundation::fail_message("sync-provider-config job payload was missing");
  auto parsed = common::json::from_value<ProviderConfigSyncPayload>(*payload);
  // The payload carries API keys; a reader error quotes the string values it trips over.
  if (!parsed) return fail(DaemonError::json(common::redact_quoted_values(parsed.error().text)));
  ProviderConfigSyncState state;
  state.providers = VELK_TRY(normalize_provider_config_entries(parsed->providers));
  state.selected_provider = foundation::non_blank_trimmed(parsed->selected_provider);
  state.selected_model = foundation::non_blank_trimmed(parsed->selected_model);
  state.last_applied_at_unix = foundation::now_unix_seconds();

  VELK_TRY(materialize_provider_configuration(setup_root, state));
  refresh_provider_catalogs(state, timeout);

  const auto path = provider_config_sync_state_path(setup_root);
  VELK_TRY(foundation::with_state_file_lock(path, [&] {
    // The cloud's set replaces the providers and their catalogs, not what a later build added.
    state.kept = kept_keys_of_file(path);
    return save_provider_config_sync_state(path, state);
  }));
  return state;
}

std::string provider_sync_summary(std::string_view device_name, const ProviderConfigSyncState& state) {
  if (state.providers.empty()) {
    return fmt::format("Provider configuration cleared on {}; the managed gateway was restarted with no synced providers.",
                       device_name);
  }
  std::size_t refreshed = 0;
  for (const auto& catalog : state.catalogs) {
    if (catalog.models_refreshed_at_unix) ++refreshed;
  }
  return fmt::format(
      "Provider configuration synced on {}; {} provider configuration(s) materialized and {} catalog refresh(es) "
      "completed.",
      device_name, state.providers.size(), refreshed);
}

foundation::Result<std::string> run_sync_provider_config_job(const ProviderSyncJobContext& context,
                                                             const std::optional<common::json::Value>& payload) {
  const ProviderConfigSyncState state =
      VELK_TRY(sync_provider_configuration(context.setup_root, payload, context.request_timeout));
  VELK_TRY(foundation::run_systemctl_blocking(context.systemctl_bin, {"restart", kGatewayServiceUnit}));
  return provider_sync_summary(context.device_name, state);
}

}  // namespace velk::daemon::providers
