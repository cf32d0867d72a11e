#include "daemon/sync/sync_cycle.h"

#include <exception>
#include <string>
#include <utility>

#include "common/bootstrap_state.h"
#include "daemon/foundation/bootstrap_state_file.h"
#include "common/redact.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/credential_exchange.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/device_registration.h"
#include "daemon/cloud/registration_payload.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/tick_work.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/mcp/mcp_repair.h"
#include "daemon/outbox/outbox.h"
#include "daemon/outbox/outbox_file.h"
#include "daemon/outbox/outbox_replay.h"
#include "daemon/providers/effective_state.h"
#include "daemon/telemetry/provider_telemetry.h"
#include "daemon/telemetry/telemetry_post.h"
#include "daemon/updates/update_status.h"
#include "provisioner/install_plan.h"

namespace velk::daemon::sync {
namespace {

namespace log = foundation::log;
using cloud::CloudBridgeState;
using foundation::DaemonError;
using foundation::now_unix_seconds;

constexpr std::string_view kMcpRepairWarning =
    "Managed MCP prompt/skill repair failed during cloud bridge sync; continuing";
constexpr std::string_view kProviderWarning =
    "Unable to refresh provider sync telemetry before upload; continuing with health-only telemetry";
constexpr std::string_view kTunnelPanicWarning =
    "periodic tunnel health check panicked during telemetry failure; recovering";

// Free text that enters a log: cut, and withheld when it looks like it carries a secret.
std::string log_detail(std::string_view text) {
  return common::redact_secret_like_text(foundation::truncate_text(text, 200));
}

std::string warning_detail(const DaemonError& error) { return log_detail(error.to_string()); }

// The cycle's copy of the bridge state and what it knows the file to hold. A save writes only
// the fields the cycle changed, onto a fresh reload, so that changes other tasks saved meanwhile
// (a fresh credential, a dropped registration) survive it.
class BridgeStateCopy {
 public:
  BridgeStateCopy(std::filesystem::path path, CloudBridgeState loaded)
      : path_(std::move(path)), state_(std::move(loaded)), saved_(state_) {}

  CloudBridgeState& state() { return state_; }

  // The called credential operations save their own changes to the identity and credential
  // fields (or take them from the file); those are no longer changes of the cycle.
  void identity_settled() {
    CloudBridgeState& s = saved_;
    s.device_id = state_.device_id;
    s.device_name = state_.device_name;
    s.claim_code = state_.claim_code;
    s.claim_state = state_.claim_state;
    s.claim_token = state_.claim_token;
    s.credential_exchange_path = state_.credential_exchange_path;
    s.device_credential = state_.device_credential;
    s.credential_header_name = state_.credential_header_name;
    s.registered_at_unix = state_.registered_at_unix;
    s.already_registered = state_.already_registered;
  }

  foundation::Status save() {
    auto written = cloud::save_cloud_bridge_state_changes(path_, saved_, state_);
    if (!written) return std::unexpected(std::move(written.error()));
    state_ = std::move(*written);
    saved_ = state_;
    return {};
  }

 private:
  std::filesystem::path path_;
  CloudBridgeState state_;
  CloudBridgeState saved_;
};

struct ProviderSections {
  std::optional<telemetry::DeviceProviderSyncTelemetry> sync;
  std::optional<std::vector<telemetry::DeviceProviderCatalogTelemetry>> catalogs;
};

// A step that fails the same way on every sync (a file the disk will not give or take) is said
// once, and again when its failure changes; its end is said too.
void warn_once_per_change(const std::string& key, std::string_view warning, std::string_view ended,
                          const foundation::Status& outcome) {
  const std::optional<std::string> fault = outcome ? std::nullopt : std::optional(warning_detail(outcome.error()));
  if (!foundation::fault_changed(key, fault)) return;
  if (fault) {
    log::warn(warning, {{"detail", *fault}});
  } else {
    log::info(ended);
  }
}

template <class T>
foundation::Status status_of(const foundation::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

ProviderSections provider_sections(const SyncPassInputs& inputs, const SyncNeighbours& neighbours) {
  auto telemetry =
      neighbours.load_provider_telemetry(inputs.setup_root, inputs.cli_executable_path, inputs.cloud.request_timeout);
  warn_once_per_change("provider-telemetry:" + inputs.setup_root.string(), kProviderWarning,
                       "Provider sync telemetry is read again", status_of(telemetry));
  if (!telemetry) return {};
  if (!*telemetry) return {};
  return {std::move((*telemetry)->sync), std::move((*telemetry)->catalogs)};
}

// The failed-telemetry branch must still return its outcome when the re-publishing breaks.
void republish_tunnels_guarded(const SyncNeighbours& neighbours, const foundation::CloudSyncConfig& cloud) {
  try {
    neighbours.bootstrap_published_application_tunnels(cloud);
  } catch (const std::exception& failure) {
    log::warn(kTunnelPanicWarning, {{"error", log_detail(failure.what())}});
  } catch (...) {
    log::warn(kTunnelPanicWarning, {{"error", "unknown failure"}});
  }
}

void warn_outbox_fault(const foundation::CloudSyncConfig& cloud, const foundation::Status& outcome) {
  warn_once_per_change("outbox:" + cloud.outbox_path.string(),
                       "Cloud outbox cannot be read or written during cloud bridge sync; continuing",
                       "Cloud outbox is read and written again", outcome);
}

}  // namespace

foundation::Result<std::optional<ProviderTelemetry>> load_effective_provider_telemetry(
    const std::filesystem::path& setup_root, const std::filesystem::path& cli_executable_path,
    std::chrono::nanoseconds request_timeout) {
  auto state = providers::load_effective_provider_sync_state(setup_root, cli_executable_path, request_timeout);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return std::optional<ProviderTelemetry>{};
  ProviderTelemetry telemetry{.sync = telemetry::device_provider_sync_from_state(**state), .catalogs = {}};
  telemetry.catalogs.reserve((*state)->catalogs.size());
  for (const auto& catalog : (*state)->catalogs) {
    telemetry.catalogs.push_back(telemetry::device_provider_catalog_from_state(catalog));
  }
  return std::optional<ProviderTelemetry>(std::move(telemetry));
}

foundation::Status repair_managed_mcp(const std::filesystem::path& setup_root) {
  auto repaired = mcp::repair_managed_mcp_prompt_and_skill(setup_root);
  if (!repaired) return std::unexpected(std::move(repaired.error()));
  return {};
}

foundation::Result<std::optional<CloudSyncOutcome>> sync_cloud_bridge_blocking(const SyncPassInputs& inputs,
                                                                               const SyncNeighbours& neighbours) {
  using Outcome = std::optional<CloudSyncOutcome>;
  const foundation::CloudSyncConfig& cloud = inputs.cloud;
  // The tick waits for this pass: the locks another task holds across a peer are waited for only
  // a moment here.
  const foundation::TickWorkScope tick_work;

  // Setup gate: nothing runs and nothing is written before the onboarding is complete. A state
  // file that cannot be read (said once, read again after its back-off) leaves the sync waiting.
  auto loaded_bootstrap = foundation::load_bootstrap_state(inputs.state_path);
  if (!loaded_bootstrap && foundation::state_file_unreadable(inputs.state_path)) return Outcome{};
  if (!loaded_bootstrap) return std::unexpected(DaemonError::device(std::move(loaded_bootstrap.error())));
  if (!*loaded_bootstrap || !(*loaded_bootstrap)->setup_complete) return Outcome{};
  const common::BootstrapState& bootstrap = **loaded_bootstrap;

  warn_once_per_change("mcp-repair:" + inputs.setup_root.string(), kMcpRepairWarning,
                       "Managed MCP prompt/skill repair succeeds again",
                       neighbours.repair_managed_mcp_prompt_and_skill(inputs.setup_root));

  auto plan = provisioner::load_install_plan(inputs.setup_root);
  if (!plan && foundation::state_file_unreadable(provisioner::install_plan_path(inputs.setup_root))) return Outcome{};
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto loaded_state = cloud::load_cloud_bridge_state(cloud.bridge_state_path);
  if (!loaded_state && foundation::state_file_unreadable(cloud.bridge_state_path)) return Outcome{};
  if (!loaded_state) return std::unexpected(std::move(loaded_state.error()));
  BridgeStateCopy copy(cloud.bridge_state_path, std::move(*loaded_state));
  CloudBridgeState& state = copy.state();

  // The payload is built on every cycle, so a device without a serial fails even when registered.
  const std::string device_name = cloud::runtime_device_name(bootstrap.device.hostname, *plan, state);
  auto payload = cloud::build_registration_payload(bootstrap, *plan, state, inputs.snapshot,
                                                   neighbours.readings.network);
  if (!payload) return std::unexpected(std::move(payload.error()));

  // The cycle that registers does not exchange the claim token yet.
  if (!state.device_id) {
    auto registered = cloud::register_device(cloud, state, *payload);
    if (!registered) return std::unexpected(std::move(registered.error()));
    if (*registered == cloud::RegistrationOutcome::Conflict) return Outcome{};
    if (auto saved = copy.save(); !saved) return std::unexpected(std::move(saved.error()));
  } else if (!state.device_credential) {
    // Not beside a job's exchange: the claim token is spent once.
    auto exchanged = cloud::obtain_first_device_credential(cloud, state);
    if (!exchanged) return std::unexpected(std::move(exchanged.error()));
    copy.identity_settled();
  }

  if (!state.device_id) return std::unexpected(DaemonError::message("cloud bridge did not produce a device id"));
  const std::string device_id = *state.device_id;

  // Without a credential there is nothing to report with.
  if (!state.device_credential) {
    state.last_error.reset();
    if (auto saved = copy.save(); !saved) return std::unexpected(std::move(saved.error()));
    auto outbox = outbox::load_cloud_outbox(cloud.outbox_path);
    warn_outbox_fault(cloud, status_of(outbox));
    return Outcome(CloudSyncOutcome{.device_id = device_id,
                                    .latest_health = "warning",
                                    .queued_job_count = 0,
                                    .queued_turn_count = 0,
                                    .pending_outbox_entries = outbox ? outbox->entries.size() : 0,
                                    .used_device_credential = false});
  }

  auto update_status = updates::load_update_status(inputs.update_status_path);
  // A status that cannot be read is said once by its read (and is in the health record); the
  // report goes without its update section rather than stopping the sync on every tick.
  if (!update_status && foundation::state_file_unreadable(inputs.update_status_path)) update_status.emplace();
  if (!update_status) return std::unexpected(std::move(update_status.error()));
  const ProviderSections providers = provider_sections(inputs, neighbours);
  const telemetry::DeviceTelemetryIngestRequest report =
      telemetry::build_telemetry_request(device_name, bootstrap, *plan, inputs.snapshot, *update_status,
                                         providers.sync, providers.catalogs, neighbours.readings);

  // A failed replay is remembered and the live post still runs.
  state.last_telemetry_attempt_unix = now_unix_seconds();
  auto replayed = outbox::flush_cloud_outbox(cloud, state);
  copy.identity_settled();
  if (neighbours.settle_job_reports) neighbours.settle_job_reports(cloud);
  if (!replayed) {
    state.last_error = common::redact_secret_like_text(replayed.error().to_string());
    if (auto saved = copy.save(); !saved) return std::unexpected(std::move(saved.error()));
  }

  auto accepted = cloud::device_authenticated_cloud_call(cloud, state, [&](const std::string& credential) {
    return telemetry::post_telemetry(cloud, device_id, report, credential);
  });
  copy.identity_settled();

  if (accepted) {
    state.last_telemetry_accepted_unix = foundation::parse_iso_to_unix(accepted->accepted_at_iso);
    // An outbox the disk will not give costs the sync none of its other steps (the jobs, the turns).
    auto pending = outbox::clear_queued_telemetry_outbox_entry(cloud.outbox_path, device_id);
    warn_outbox_fault(cloud, status_of(pending));
    if (pending && *pending == 0) state.last_error.reset();
    if (auto saved = copy.save(); !saved) return std::unexpected(std::move(saved.error()));
    neighbours.bootstrap_published_application_tunnels(cloud);
    return Outcome(CloudSyncOutcome{.device_id = accepted->device_id,
                                    .latest_health = accepted->latest_health,
                                    .queued_job_count = accepted->queued_job_count,
                                    .queued_turn_count = accepted->queued_turn_count,
                                    .pending_outbox_entries = pending.value_or(0),
                                    .used_device_credential = true});
  }

  // Refused or unreachable: the report waits in the outbox.
  const std::string post_error = accepted.error().to_string();
  auto pending = outbox::queue_cloud_outbox_entry(
      cloud.outbox_path,
      outbox::outbox_entry::Telemetry{.queued_at_unix = now_unix_seconds(), .device_id = device_id, .request = report},
      cloud.max_history_entries);
  warn_outbox_fault(cloud, status_of(pending));
  state.last_error = common::redact_secret_like_text(post_error);
  if (auto saved = copy.save(); !saved) return std::unexpected(std::move(saved.error()));
  republish_tunnels_guarded(neighbours, cloud);
  return Outcome(CloudSyncOutcome{.device_id = state.device_id.value_or(device_id),
                                  .latest_health = report.health,
                                  .queued_job_count = 0,
                                  .queued_turn_count = 0,
                                  .pending_outbox_entries = pending.value_or(0),
                                  .used_device_credential = state.device_credential.has_value()});
}

}  // namespace velk::daemon::sync
