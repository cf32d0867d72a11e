#include "daemon/jobs/support_bundle.h"

#include <algorithm>
#include <cstddef>

#include "common/json_record.h"
#include "common/redact.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/health/health_history.h"
#include "daemon/jobs/manifest_source_redaction.h"
#include "daemon/outbox/outbox.h"
#include "daemon/updates/update_history.h"
#include "daemon/updates/update_paths.h"
#include "daemon/updates/update_status.h"
#include "provisioner/provisioner.h"

namespace velk::daemon::jobs {
namespace {

namespace json = common::json;

constexpr std::size_t kRecentHealthSnapshots = 8;
using common::kRedacted;

template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

void redact_source(std::optional<std::string>& source) {
  if (source) source = redact_manifest_source(*source);
}

// Newest first; an unreadable or unparsable history shows as none.
json::Value recent_health_history(const std::filesystem::path& path) {
  json::Value list = json::Value::array();
  auto history = health::load_health_history(path);
  if (!history) return list;
  const auto& snapshots = history->snapshots;
  const auto count = static_cast<std::ptrdiff_t>(std::min(snapshots.size(), kRecentHealthSnapshots));
  std::for_each(snapshots.rbegin(), snapshots.rbegin() + count,
                [&](const health::RuntimeHealthSnapshot& snapshot) { list.push_back(health::to_tree(snapshot)); });
  return list;
}

json::Value update_status(const std::filesystem::path& status_path) {
  auto status = updates::load_update_status(status_path);
  if (!status || !*status) return nullptr;
  updates::UpdateStatus shown = std::move(**status);
  redact_source(shown.manifest_source);
  return json::Value(updates::update_status_json(shown));
}

// Shown with version 1 whatever the file holds, as the next append would write it.
json::Value update_history(const std::filesystem::path& status_path) {
  auto history = updates::load_update_history(updates::update_history_path(status_path));
  updates::UpdateHistory shown = history ? std::move(*history) : updates::UpdateHistory{};
  shown.version = 1;
  for (auto& entry : shown.entries) redact_source(entry.manifest_source);
  return json::Value(updates::update_history_json(shown));
}

json::Value device(const SupportBundleInputs& in) {
  json::Value device = json::Value::object();
  device["hostname"] = in.bootstrap_state.device.hostname;
  device["id"] = or_null(in.bridge_state.device_id);
  device["name"] = in.device_name;
  device["serialNumber"] = or_null(in.bootstrap_state.device.serial_number);
  device["site"] = "On-device runtime";
  return device;
}

json::Value bootstrap_state(const common::BootstrapState& state) {
  json::Value wifi = json::Value::object();
  wifi["country"] = or_null(state.wifi.country);
  wifi["ipAddress"] = or_null(state.wifi.ip_address);
  wifi["ssid"] = state.wifi.ssid ? json::Value(kRedacted) : json::Value(nullptr);
  wifi["ssidPresent"] = state.wifi.ssid.has_value();

  json::Value bootstrap = json::Value::object();
  bootstrap["provisioning"] = json::to_value(state.provisioning);
  bootstrap["setupComplete"] = state.setup_complete;
  bootstrap["wifi"] = std::move(wifi);
  return bootstrap;
}

json::Value runtime_plan(const std::optional<provisioner::InstallPlan>& plan,
                         const health::RuntimeHealthSnapshot& current_health) {
  json::Value gateways = json::Value::array();
  std::optional<std::string> provider_kind;
  if (plan) {
    for (const auto& gateway : plan->gateways) {
      if (gateway.enabled) gateways.push_back(gateway.kind);
    }
    if (plan->llm_provider) provider_kind = plan->llm_provider->kind;
  }
  if (!provider_kind) provider_kind = current_health.runtime_artifacts.provider_kind;

  json::Value runtime = json::Value::object();
  runtime["enabledGateways"] = std::move(gateways);
  runtime["providerKind"] = or_null(provider_kind);
  return runtime;
}

json::Value phase3_checkpoints(const std::optional<provisioner::InstallPlan>& plan,
                               const std::filesystem::path& setup_root) {
  json::Value checkpoints = json::Value::object();
  checkpoints["checkpoints"] = json::Value::array();
  checkpoints["note"] = nullptr;
  if (!plan) {
    checkpoints["note"] = "Install plan is not present, so Phase 3 checkpoint status is unavailable.";
    return checkpoints;
  }
  const provisioner::Provisioner provisioner(provisioner::ProvisionerPaths::from_setup_root(setup_root));
  auto statuses = provisioner.checkpoint_statuses_for_draft_fingerprint(plan->draft_fingerprint);
  if (statuses) {
    checkpoints["checkpoints"] = provisioner::checkpoint_statuses_to_json(*statuses);
  } else {
    checkpoints["note"] = "Unable to read Phase 3 checkpoints: " + statuses.error().to_string();
  }
  return checkpoints;
}

// Only these keys of the bridge state: its credential, claim token and exchange details stay out.
json::Value cloud_bridge(const cloud::CloudBridgeState& state, const std::filesystem::path& status_path) {
  json::Value bridge = json::Value::object();
  bridge["claimCode"] = state.claim_code ? json::Value(kRedacted) : json::Value(nullptr);
  bridge["claimCodePresent"] = state.claim_code.has_value();
  bridge["claimState"] = or_null(state.claim_state);
  bridge["deviceId"] = or_null(state.device_id);
  bridge["deviceName"] = or_null(state.device_name);
  bridge["lastError"] = or_null(state.last_error);
  bridge["lastTelemetryAcceptedUnix"] = or_null(state.last_telemetry_accepted_unix);
  // Beside the status file rather than at the configured outbox path; by default the same file.
  bridge["outbox"] = outbox::cloud_outbox_support_summary(updates::update_files_folder(status_path) / "cloud-outbox.json");
  bridge["registeredAtUnix"] = or_null(state.registered_at_unix);
  return bridge;
}

}  // namespace

foundation::Result<std::string> build_support_bundle_artifact(const SupportBundleInputs& inputs) {
  json::Value bundle = json::Value::object();
  bundle["schemaVersion"] = 1;
  bundle["generatedAtUnix"] = foundation::now_unix_seconds();
  bundle["jobId"] = inputs.job.id;
  bundle["device"] = device(inputs);
  bundle["bootstrapState"] = bootstrap_state(inputs.bootstrap_state);
  bundle["currentHealth"] = health::to_tree(inputs.current_health);
  bundle["recentHealthHistory"] = recent_health_history(inputs.health_history_path);
  bundle["updateStatus"] = update_status(inputs.update_status_path);
  bundle["updateHistory"] = update_history(inputs.update_status_path);
  bundle["runtimePlan"] = runtime_plan(inputs.install_plan, inputs.current_health);
  bundle["phase3Checkpoints"] = phase3_checkpoints(inputs.install_plan, inputs.setup_root);
  bundle["cloudBridge"] = cloud_bridge(inputs.bridge_state, inputs.update_status_path);
  return json::dump_pretty(bundle);
}

}  // namespace velk::daemon::jobs
