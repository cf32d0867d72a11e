#include "daemon/updates/apply_updates.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/redact.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unit_holds.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/updates/artifact_checks.h"
#include "daemon/updates/artifact_fetch.h"
#include "daemon/updates/component_installers.h"
#include "daemon/updates/update_components.h"
#include "daemon/updates/update_history.h"
#include "daemon/updates/update_manifest.h"
#include "daemon/updates/update_paths.h"

namespace velk::daemon::updates {

using foundation::fail_message;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAction = "apply-updates";
constexpr std::size_t kManifestErrorChars = 200;
constexpr std::string_view kUntrustedNote =
    "Updates are applied only from a manifest verified with the key in VELK_ONDREL_UPDATE_TRUST_PUBLIC_KEY_PATH.";

struct RunRecord {
  std::string history_state;
  std::string job_state;
  std::string summary;
  std::vector<std::string> targets;
  std::vector<std::string> applied;
  std::vector<std::string> unsupported;
  bool rollback = false;
  std::optional<std::string> note;
};

// Saves the status, then appends the history entry; either failure is the run's error.
foundation::Result<UpdateApplyOutcome> finish(const ApplyUpdatesInputs& inputs, const UpdateStatus& status, RunRecord run) {
  VELK_TRY(save_update_status(inputs.update_status_path, status));
  auto entry = build_update_history_entry(kAction, run.history_state, status, run.summary, std::move(run.targets),
                                          std::move(run.applied), std::move(run.unsupported), run.rollback, std::move(run.note));
  VELK_TRY(append_update_history_entry(inputs.update_status_path, std::move(entry)));
  return UpdateApplyOutcome{std::move(run.job_state), std::move(run.summary)};
}

struct AppliedComponent {
  std::string name;
  std::string version;
};

// The monitored units an installer of this kind restarts or replaces.
std::vector<std::string> units_replaced_by(UpdateComponentKind kind) {
  switch (kind) {
    case UpdateComponentKind::AgentRuntime:
      return {"velk-ondrel-gateway.service"};
    case UpdateComponentKind::Ble:
      return {"velk-ondrel-ble.service"};
    case UpdateComponentKind::LocalApi:
      return {"velk-ondrel-local-api.service"};
    case UpdateComponentKind::SetupUi:
    case UpdateComponentKind::SetupUiNginxConfig:
      return {"nginx.service"};
    case UpdateComponentKind::ServiceUnits:
      return {"velk-ondrel-local-api.service", "velk-ondrel-ble.service"};
    case UpdateComponentKind::Daemon:
    case UpdateComponentKind::DiscoveryHelper:
      return {};
  }
  return {};
}

foundation::Result<std::string> apply_component(const ApplyUpdatesInputs& inputs, const InstallerContext& context,
                                                const std::string& source, const LoadedUpdateManifest& loaded,
                                                const UpdateManifestComponent& component, UpdateComponentKind kind) {
  const std::string url = foundation::trimmed(component.artifact_url.value_or(""));
  if (url.empty()) return fail_message(fmt::format("update manifest component '{}' is missing an artifact_url", component.component));
  const std::string sha256 = foundation::trimmed(component.sha256.value_or(""));
  if (sha256.empty()) {
    return fail_message(fmt::format("update manifest component '{}' is missing sha256 integrity metadata", component.component));
  }
  std::optional<fs::path> ondrel;
  if (kind == UpdateComponentKind::AgentRuntime) ondrel = VELK_TRY(find_managed_ondrel_binary(inputs.setup_root));
  // Fetched once into its staging file, hashed on the way: the signature check, the staging and
  // the unpacking read these very bytes, mapped from that file.
  const StagedArtifact artifact = VELK_TRY(load_update_artifact(source, url, inputs.update_timeout, context.backup_dir));
  VELK_TRY(verify_update_artifact_digest(artifact.sha256_hex(), sha256));
  const std::string_view bytes = artifact.bytes();
  VELK_TRY(verify_update_artifact_signature(bytes, component, loaded.verifying_key));
  const auto& paths = inputs.paths;
  // The installers stop, replace and restart these: the tick's recovery leaves them to this job.
  const foundation::UnitHold hold(units_replaced_by(kind), fmt::format("an update of {}", component.component));
  switch (kind) {
    case UpdateComponentKind::Daemon:
      return apply_runtime_daemon_update(context, component, bytes, paths.daemon_binary);
    case UpdateComponentKind::AgentRuntime:
      return apply_managed_ondrel_update(context, component, bytes, *ondrel);
    case UpdateComponentKind::Ble:
      return apply_managed_service_update(context, component, bytes, paths.ble_binary, "velk-ondrel-ble.service");
    case UpdateComponentKind::LocalApi:
      return apply_managed_service_update(context, component, bytes, paths.local_api_binary, "velk-ondrel-local-api.service");
    case UpdateComponentKind::DiscoveryHelper:
      return apply_local_discovery_helper_update(context, component, bytes, paths.local_discovery_helper);
    case UpdateComponentKind::SetupUi:
      return apply_setup_ui_update(context, component, bytes, paths.setup_ui_root, paths.setup_ui_nginx_config);
    case UpdateComponentKind::SetupUiNginxConfig:
      return apply_setup_ui_nginx_config_update(context, component, bytes, paths.setup_ui_nginx_config);
    case UpdateComponentKind::ServiceUnits:
      return apply_managed_service_unit_update(context, component, bytes, paths.managed_unit_dir);
  }
  return fail_message("unknown update component kind");
}

std::vector<std::string> names_of(const std::vector<AppliedComponent>& applied) {
  std::vector<std::string> names;
  for (const auto& a : applied) names.push_back(a.name);
  return names;
}

// The status after an applied run: rebuilt, with the installers' versions on the applied rows.
UpdateStatus applied_status(const ApplyUpdatesInputs& inputs, const std::string& source, const LoadedUpdateManifest& loaded,
                            const std::vector<AppliedComponent>& applied, std::string note) {
  std::optional<std::string> ondrel_version = inputs.ondrel_version;
  const auto runtime = std::ranges::find_if(
      applied, [](const AppliedComponent& a) { return a.name == "velk-ondrel-gateway" || a.name == "ondrel-agent"; });
  if (runtime != applied.end()) ondrel_version = runtime->version;
  UpdateStatus status = build_update_status(source, foundation::now_unix_seconds(), loaded.manifest.components, loaded.trust,
                                            ondrel_version, inputs.paths);
  for (const auto& a : applied) {
    for (auto& row : status.components) {
      if (row.component != a.name) continue;
      row.current_version = a.version;
      row.available = false;
    }
  }
  const auto available = static_cast<std::size_t>(std::ranges::count_if(status.components, [](const auto& row) { return row.available; }));
  status.status = available > 0 ? "update-available" : "current";
  status.summary = update_count_sentence(available);
  status.note = std::move(note);
  return status;
}

}  // namespace

AppliedRunTexts applied_run_texts(std::size_t applied_count, bool daemon_updated, const std::vector<std::string>& unsupported,
                                  std::string_view device_name) {
  const std::string_view s = applied_count == 1 ? "" : "s";
  const std::string names = fmt::format("{}", fmt::join(unsupported, ", "));
  if (daemon_updated && !unsupported.empty()) {
    return {fmt::format("Applied {} supported update{} on {}; a delayed runtime daemon restart handoff is scheduled and unsupported "
                        "advertised components remain: {}.",
                        applied_count, s, device_name, names),
            fmt::format("Applied {} supported update{} on {}; runtime daemon restart handoff scheduled and unsupported components "
                        "were skipped: {}.",
                        applied_count, s, device_name, names)};
  }
  if (daemon_updated) {
    return {fmt::format("Applied {} supported update{} on {}; a delayed runtime daemon restart handoff is scheduled.", applied_count, s,
                        device_name),
            fmt::format("Applied {} update{} on {}; runtime daemon restart handoff scheduled.", applied_count, s, device_name)};
  }
  if (!unsupported.empty()) {
    return {fmt::format("Applied {} supported update{} on {}; unsupported advertised components remain: {}.", applied_count, s,
                        device_name, names),
            fmt::format("Applied {} supported update{} on {}; skipped unsupported components: {}.", applied_count, s, device_name,
                        names)};
  }
  return {fmt::format("Applied {} supported update{} on {}.", applied_count, s, device_name),
          fmt::format("Applied {} update{} on {}.", applied_count, s, device_name)};
}

AppliedRunTexts unsupported_only_texts(const std::vector<std::string>& unsupported, std::string_view device_name) {
  std::string text = fmt::format("Available updates are currently unsupported by the daemon apply path: {}.", fmt::join(unsupported, ", "));
  std::string summary = fmt::format("Apply updates failed on {}: {}", device_name, text);
  return {std::move(text), std::move(summary)};
}

foundation::Result<UpdateApplyOutcome> apply_available_updates(const ApplyUpdatesInputs& inputs) {
  const std::uint64_t now = foundation::now_unix_seconds();
  const std::string& device = inputs.device_name;
  const std::string source = foundation::trimmed(inputs.manifest_source.value_or(""));
  if (source.empty()) {
    const UpdateStatus status = unconfigured_update_status(now);
    const std::string summary = fmt::format("Cannot apply updates on {} without a configured manifest.", device);
    return finish(inputs, status, {"unconfigured", "failed", summary, {}, {}, {}, false, status.note});
  }

  auto loaded = load_update_manifest(source, inputs.trust_key_path, inputs.update_timeout);
  if (!loaded) {
    const std::string detail = common::redact_secret_like_text(foundation::truncate_text(loaded.error().message, kManifestErrorChars));
    const UpdateStatus status = manifest_error_update_status(now, source, detail, loaded.error().manifest_trust,
                                                             "The last apply-updates attempt failed before any install step ran.");
    return finish(inputs, status, {"failed", "failed", fmt::format("Apply updates failed on {}: {}", device, detail), {}, {}, {}, false, status.note});
  }

  UpdateStatus pre_apply =
      build_update_status(source, now, loaded->manifest.components, loaded->trust, inputs.ondrel_version, inputs.paths);
  std::vector<const UpdateManifestComponent*> selected;
  std::vector<std::string> targets;
  for (const auto& component : loaded->manifest.components) {
    const auto row = std::ranges::find_if(pre_apply.components, [&](const auto& r) { return r.component == component.component; });
    if (row == pre_apply.components.end() || !row->available) continue;
    selected.push_back(&component);
    targets.push_back(component.component);
  }

  // Nothing unauthenticated is fetched, run or installed: without a verified manifest the SHA-256
  // values come from the same unauthenticated document as the artifacts they describe.
  if (loaded->trust.verdict != "verified") {
    pre_apply.note = std::string(kUntrustedNote);
    const std::string summary = fmt::format(
        "Apply updates failed on {}: the update manifest is not verified with a configured trust key; nothing was installed.", device);
    return finish(inputs, pre_apply, {"failed", "failed", summary, std::move(targets), {}, {}, false, pre_apply.note});
  }
  if (selected.empty()) {
    const std::string summary = fmt::format("No updates are currently available for {}.", device);
    return finish(inputs, pre_apply, {"no-op", "succeeded", summary, {}, {}, {}, false, pre_apply.note});
  }

  const InstallerContext context{inputs.systemctl_bin, inputs.systemd_run_bin,
                                 update_files_folder(inputs.update_status_path) / "update-backups",
                                 inputs.paths.version_time_limit, inputs.schedule_daemon_restart};
  std::vector<AppliedComponent> applied;
  std::vector<std::string> unsupported;
  for (const auto* component : selected) {
    const auto kind = update_component_kind(component->component);
    if (!kind) {
      unsupported.push_back(component->component);
      continue;
    }
    auto version = apply_component(inputs, context, source, *loaded, *component, *kind);
    if (!version) {
      return finish(inputs, pre_apply,
                    {"failed", "failed", fmt::format("Apply updates failed on {}: {}", device, version.error().to_string()),
                     std::move(targets), names_of(applied), std::move(unsupported), version.error().rollback_performed(),
                     fmt::format("Update apply stopped while processing '{}'.", component->component)});
    }
    applied.push_back({component->component, std::move(*version)});
  }
  if (applied.empty()) {
    auto texts = unsupported_only_texts(unsupported, device);
    return finish(inputs, pre_apply, {"failed", "failed", std::move(texts.summary), std::move(targets), {}, std::move(unsupported), false, std::move(texts.note)});
  }
  const bool daemon_updated = std::ranges::any_of(applied, [](const AppliedComponent& a) {
    return a.name == "velk-ondrel-daemon.service" || a.name == "velk-ondrel-daemon" || a.name == "velk-daemon";
  });
  auto texts = applied_run_texts(applied.size(), daemon_updated, unsupported, device);
  const UpdateStatus status = applied_status(inputs, source, *loaded, applied, texts.note);
  return finish(inputs, status, {"succeeded", "succeeded", std::move(texts.summary), std::move(targets), names_of(applied), std::move(unsupported), false, std::move(texts.note)});
}

}  // namespace velk::daemon::updates
