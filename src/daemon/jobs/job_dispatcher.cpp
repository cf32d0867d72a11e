#include "daemon/jobs/job_dispatcher.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "daemon/apps/agent_compile.h"
#include "daemon/apps/application_jobs.h"
#include "daemon/apps/application_tunnels.h"
#include "daemon/foundation/command_runner.h"
#include "daemon/gateway/ondrel_sessions.h"
#include "daemon/health/setup_activation.h"
#include "daemon/jobs/support_bundle.h"
#include "daemon/jobs/update_check.h"
#include "daemon/mcp/mcp_refresh.h"
#include "daemon/providers/provider_sync_job.h"
#include "provisioner/provisioner.h"
#include "provisioner/provisioner_paths.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudJobCompletion;
using reports::CloudRemoteJob;

using foundation::DaemonError;
using foundation::Result;
using foundation::Status;

constexpr std::string_view kGatewayUnit = "velk-ondrel-gateway.service";
constexpr std::string_view kManagedSshUser = "velk";

CloudJobCompletion succeeded(std::string summary, std::optional<std::string> session_id = std::nullopt) {
  return CloudJobCompletion{.state = "succeeded", .summary = std::move(summary), .agent_session_id = std::move(session_id)};
}

// A job's payload, absent and null alike counting as none.
const common::json::Value* payload_of(const CloudRemoteJob& job) {
  if (!job.payload || job.payload->is_null()) return nullptr;
  return &*job.payload;
}

Result<const common::json::Value*> required_payload(const CloudRemoteJob& job) {
  if (const auto* payload = payload_of(job)) return payload;
  return foundation::fail_message(fmt::format("{} job payload was missing", job.action_kind));
}

Status restart_unit(const std::string& systemctl, std::string_view unit) {
  auto ran = foundation::run_systemctl_blocking(systemctl, {"restart", std::string(unit)});
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

Result<CloudJobCompletion> restart_row(const JobDispatch& d, std::string_view unit, std::string_view summary) {
  VELK_TRY(restart_unit(d.inputs.config.systemctl_bin, unit));
  return succeeded(fmt::format(fmt::runtime(summary), d.device_name));
}

Result<CloudJobCompletion> scheduled(Status done, std::string summary) {
  if (!done) return std::unexpected(std::move(done.error()));
  return succeeded(std::move(summary));
}

// Refused while the onboarding programs may be working on the same files.
Result<CloudJobCompletion> clear_staged_config(const JobDispatch& d) {
  const auto root = d.inputs.config.setup_root;
  const auto context = health::load_setup_activation_context(root);
  if (context.install_progress) {
    const auto state = context.install_progress->state;
    if (state == health::SetupInstallState::Queued || state == health::SetupInstallState::Running) {
      return foundation::fail_message("recovery actions are unavailable while local setup orchestration is running");
    }
  }
  for (const std::string_view name : kStagedSetupFiles) {
    const auto path = root / name;
    // unlink: a folder or a link in place of a file is not followed or emptied.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(foundation::naming_path(DaemonError::io(errno), path.string()));
    }
  }
  return succeeded(fmt::format("Staged configuration and install progress cleared on {}.", d.device_name));
}

Result<CloudJobCompletion> repair_runtime_access(const JobDispatch& d) {
  const provisioner::Provisioner provisioner(provisioner::ProvisionerPaths::from_setup_root(d.inputs.config.setup_root));
  if (auto repaired = provisioner.repair_runtime_access(); !repaired) {
    return foundation::fail_message(repaired.error().to_string());
  }
  return succeeded(fmt::format("Managed runtime access repaired on {}.", d.device_name));
}

Result<CloudJobCompletion> configure_ssh_access(const JobDispatch& d, const DeviceJobHandlers& h) {
  const auto* payload = VELK_TRY(required_payload(d.job));
  auto key = h.read_configure_ssh_access_payload(*payload);
  if (!key) {
    return foundation::fail_message(
        fmt::format("configure-ssh-access job payload was invalid: {}", key.error().detail()));
  }
  VELK_TRY(h.ensure_ssh_service_is_active(d.inputs.config.systemctl_bin));
  VELK_TRY(h.install_managed_ssh_key(key->public_key));
  return succeeded(
      fmt::format("Managed SSH key '{}' installed for {} on {}.", key->label, kManagedSshUser, d.device_name));
}

Result<CloudJobCompletion> revoke_ssh_access(const JobDispatch& d, const DeviceJobHandlers& h) {
  VELK_TRY(h.remove_managed_ssh_key());
  return succeeded(fmt::format("Managed SSH key removed from {} on {}.", kManagedSshUser, d.device_name));
}

Result<CloudJobCompletion> create_ondrel_session(const JobDispatch& d) {
  std::string session = VELK_TRY(gateway::create_ondrel_session_for_cloud(d.inputs.cli_executable_path));
  std::string summary = fmt::format("Ondrel session {} created on {}.", session, d.device_name);
  return succeeded(std::move(summary), std::move(session));
}

Result<CloudJobCompletion> refresh_mcp(const JobDispatch& d) {
  const auto manifest = VELK_TRY(mcp::refresh_mcp_credential(d.inputs.config.setup_root, d.job.payload));
  return succeeded(fmt::format("MCP configuration refreshed on {}; managed Ondrel MCP manifest written to {}.",
                               d.device_name, manifest.string()));
}

Result<CloudJobCompletion> sync_provider_config(const JobDispatch& d) {
  const providers::ProviderSyncJobContext context{.setup_root = d.inputs.config.setup_root,
                                                  .systemctl_bin = d.inputs.config.systemctl_bin,
                                                  .device_name = d.device_name,
                                                  .request_timeout = d.inputs.config.update_timeout};
  return succeeded(VELK_TRY(providers::run_sync_provider_config_job(context, d.job.payload)));
}

// The configuration is written first; a key is generated only when the cloud asks for a brokered
// wallet and the device holds no secret for it yet, so an existing secret is never replaced.
Result<CloudJobCompletion> sync_wallet_metadata(const JobDispatch& d, const DeviceJobHandlers& h) {
  const auto* payload = VELK_TRY(required_payload(d.job));
  const WalletMetadata wallet = VELK_TRY(h.read_wallet_metadata_payload(*payload));
  const auto& root = d.inputs.config.setup_root;
  const auto secrets_dir = root / "runtime" / "secrets";
  const auto key_file = secrets_dir / "install-secrets.key";
  const auto secret_file = h.wallet_secret_path(secrets_dir, wallet.wallet_id);
  const auto config_path = VELK_TRY(h.process_sync_wallet_metadata_job(root, secrets_dir, wallet));
  if (wallet.custody_mode == "velk_brokered" && !VELK_TRY(h.wallet_secret_exists(secret_file))) {
    std::string address = VELK_TRY(h.generate_and_store_wallet_keypair(key_file, secret_file));
    std::string summary =
        fmt::format("Wallet metadata synced on {}; wallet config written to {}. Generated keypair — public address: {}.",
                    d.device_name, config_path.string(), address);
    return succeeded(std::move(summary), std::move(address));
  }
  return succeeded(
      fmt::format("Wallet metadata synced on {}; wallet config written to {}.", d.device_name, config_path.string()));
}

using Row = std::function<Result<CloudJobCompletion>(const JobDispatch&, const DeviceJobHandlers&)>;

Result<CloudJobCompletion> collect_support_bundle(const JobDispatch& d) {
  const auto& c = d.inputs.config;
  std::string artifact = VELK_TRY(build_support_bundle_artifact({.health_history_path = c.history_path,
                                                                  .update_status_path = c.update_status_path,
                                                                  .bootstrap_state = d.bootstrap,
                                                                  .install_plan = d.plan,
                                                                  .setup_root = c.setup_root,
                                                                  .current_health = d.inputs.snapshot,
                                                                  .bridge_state = d.bridge_state,
                                                                  .job = d.job,
                                                                  .device_name = d.device_name}));
  CloudJobCompletion completion = succeeded(fmt::format("Support bundle collected from {}.", d.device_name));
  completion.support_bundle_artifact = std::move(artifact);
  return completion;
}

// The application bodies take the job and the device name only.
template <auto F>
Row application() {
  return [](const JobDispatch& d, const DeviceJobHandlers&) { return F(d.job, d.device_name); };
}

struct Action {
  std::string_view label;
  Row run;
};

Row restart(std::string_view unit, std::string_view summary) {
  return [unit, summary](const JobDispatch& d, const DeviceJobHandlers&) { return restart_row(d, unit, summary); };
}

Row rejected(std::string_view message) {
  return [message](const JobDispatch&, const DeviceJobHandlers&) -> Result<CloudJobCompletion> {
    return foundation::fail_message(std::string(message));
  };
}

template <auto F>
Row plain() {
  return [](const JobDispatch& d, const DeviceJobHandlers&) { return F(d); };
}

template <auto F>
Row with_handlers() {
  return [](const JobDispatch& d, const DeviceJobHandlers& h) { return F(d, h); };
}

const std::map<std::string_view, Action>& action_table() {
  static const std::map<std::string_view, Action> table{
      {"restart-ble", {"Restart BLE onboarding", restart("velk-ondrel-ble.service", "BLE onboarding restarted on {}.")}},
      {"restart-avahi", {"Restart local discovery", restart("avahi-daemon.service", "Local discovery restarted on {}.")}},
      {"restart-nginx", {"Restart Nginx", restart("nginx.service", "Nginx restarted on {}.")}},
      {"restart-ondrel", {"Restart Ondrel", restart(kGatewayUnit, "Ondrel restarted on {}.")}},
      {"restart-gateway", {"Restart gateway", restart(kGatewayUnit, "Gateway restarted on {}.")}},
      {"restart-local-api",
       {"Restart local API", restart("velk-ondrel-local-api.service", "Local API restarted on {}.")}},
      {"restart-daemon",
       {"Restart daemon",
        [](const JobDispatch& d, const DeviceJobHandlers& h) {
          return scheduled(h.schedule_delayed_daemon_restart_handoff(d.inputs.config),
                           fmt::format("Runtime daemon restart scheduled on {}.", d.device_name));
        }}},
      {"reboot-device",
       {"Reboot device",
        [](const JobDispatch& d, const DeviceJobHandlers& h) {
          return scheduled(h.schedule_delayed_reboot_handoff(d.inputs.config),
                           fmt::format("Device reboot scheduled on {}.", d.device_name));
        }}},
      {"runtime-cleanup",
       {"Runtime cleanup",
        [](const JobDispatch& d, const DeviceJobHandlers& h) {
          return scheduled(
              h.schedule_delayed_runtime_cleanup_handoff(d.inputs.config),
              fmt::format("Runtime cleanup scheduled on {}; staged configuration is preserved.", d.device_name));
        }}},
      {"factory-reset-device",
       {"Factory reset device",
        [](const JobDispatch& d, const DeviceJobHandlers& h) {
          return scheduled(h.perform_cloud_factory_reset(d.inputs.config), factory_reset_summary(d.device_name));
        }}},
      {"clear-staged-config", {"Clear staged config", plain<clear_staged_config>()}},
      {"repair-runtime-access", {"Repair runtime access", plain<repair_runtime_access>()}},
      {"configure-ssh-access", {"Install SSH key", with_handlers<configure_ssh_access>()}},
      {"revoke-ssh-access", {"Remove SSH key", with_handlers<revoke_ssh_access>()}},
      {"collect-support-bundle", {"Collect bundle", plain<collect_support_bundle>()}},
      {"execute-kanban-task",
       {"Execute Kanban task",
        [](const JobDispatch& d, const DeviceJobHandlers& h) {
          return h.execute_kanban_task(d.inputs.config.setup_root, d.job, d.device_name, d.inputs.cli_executable_path);
        }}},
      {"create-ondrel-session", {"Create Ondrel session", plain<create_ondrel_session>()}},
      {"refresh-mcp-credential", {"Refresh MCP configuration", plain<refresh_mcp>()}},
      {"sync-provider-config", {"Remote action", plain<sync_provider_config>()}},
      {"sync-wallet-metadata", {"Remote action", with_handlers<sync_wallet_metadata>()}},
      {"check-for-updates",
       {"Check updates",
        [](const JobDispatch& d, const DeviceJobHandlers&) {
          return run_update_check(d.inputs.config, d.inputs.snapshot.runtime_artifacts.ondrel_version, d.device_name);
        }}},
      {"apply-updates",
       {"Apply updates",
        [](const JobDispatch& d, const DeviceJobHandlers& h) {
          return h.apply_available_updates(d.inputs.config, d.inputs.snapshot, d.device_name);
        }}},
      {"compile-agent", {"Compile agent", application<apps::compile_agent>()}},
      {"unpublish-application", {"Unpublish app", application<apps::unpublish_application_tunnel>()}},
      {"delete-application", {"Delete app", application<apps::delete_application>()}},
      {"materialize-application-placeholder", {"Remote action", application<apps::materialize_application_placeholder>()}},
      {"publish-application", {"Publish app", nullptr}},
      {"compile-application",
       {"Build app",
        rejected("compile-application is no longer supported; the LLM app build pipeline was removed in "
                 "apps-access-infrastructure v1. Create a placeholder instead via "
                 "materialize-application-placeholder.")}},
      {"build-application-frontend",
       {"Build app frontend",
        rejected("build-application-frontend is no longer supported; the LLM app build pipeline was removed in "
                 "apps-access-infrastructure v1. Build your frontend over SSH and place the output in the project "
                 "folder.")}},
  };
  return table;
}

}  // namespace

std::string factory_reset_summary(const std::string& device_name) {
  return fmt::format("Factory reset started on {}; BLE onboarding is open while network access is preserved.",
                     device_name);
}

std::string_view action_label(std::string_view action_kind) {
  const auto& table = action_table();
  const auto row = table.find(action_kind);
  return row == table.end() ? "Remote action" : row->second.label;
}

Result<CloudJobCompletion> execute_cloud_job_locally(const JobDispatch& dispatch, const DeviceJobHandlers& handlers) {
  const auto& table = action_table();
  const auto row = table.find(dispatch.job.action_kind);
  if (row == table.end() || !row->second.run) {
    return CloudJobCompletion{
        .state = "failed",
        .summary = fmt::format("{} failed on {}.", action_label(dispatch.job.action_kind), dispatch.device_name)};
  }
  return row->second.run(dispatch, handlers);
}

}  // namespace velk::daemon::jobs
