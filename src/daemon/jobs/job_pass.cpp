#include "daemon/jobs/job_pass.h"

#include <fmt/format.h>

#include "common/bootstrap_state.h"
#include "common/redact.h"
#include "daemon/apps/application_job_claim.h"
#include "daemon/apps/application_tunnels.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/jobs/job_dispatcher.h"
#include "daemon/jobs/support_bundle.h"
#include "daemon/outbox/outbox.h"
#include "daemon/reports/job_status_report.h"
#include "provisioner/install_plan.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudJobCompletion;
using reports::CloudRemoteJob;
using reports::post_job_terminal_state;
using reports::SupportBundleIngestRequest;

using cloud::CloudBridgeState;
using foundation::DaemonError;
using foundation::Result;
using Outcome = std::optional<CloudJobOutcome>;

constexpr std::size_t kSummaryChars = 200;

std::string cut_and_redacted(const std::string& text) {
  return common::redact_secret_like_text(foundation::truncate_text(text, kSummaryChars));
}

cloud::CloudResult<std::optional<CloudRemoteJob>> claim_next_job(const foundation::CloudSyncConfig& config,
                                                                  std::string_view device_id,
                                                                  std::string_view credential) {
  const auto& endpoint = cloud::cloud_endpoint(cloud::CloudEndpointId::JobClaimNext);
  const std::string path = cloud::fill_path_template(endpoint.path_template, {device_id});
  return cloud::signed_request_json_or_none<CloudRemoteJob>(config, endpoint.method, path,
                                                            common::json::Value::object(), credential);
}

// The pass's one write to the bridge state: "last_error", over whatever the file holds now.
foundation::Status save_last_error(const foundation::CloudSyncConfig& config, const CloudBridgeState& state,
                                   std::optional<std::string> last_error) {
  CloudBridgeState changed = state;
  changed.last_error = std::move(last_error);
  auto saved = cloud::save_cloud_bridge_state_changes(config.bridge_state_path, state, changed);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

struct RunContext {
  const JobPassInputs& inputs;
  const common::BootstrapState& bootstrap;
  const std::optional<provisioner::InstallPlan>& plan;
  CloudBridgeState& state;
  const std::string& device_id;
  const CloudRemoteJob& job;
  const std::string& device_name;
};

CloudJobCompletion failure_completion(const CloudRemoteJob& job, const std::string& device_name,
                                      const DaemonError& error) {
  return CloudJobCompletion{
      .state = "failed",
      .summary = cut_and_redacted(
          fmt::format("{} failed on {}: {}", action_label(job.action_kind), device_name, error.to_string()))};
}

CloudJobCompletion run_job(const RunContext& c, const DeviceJobHandlers& handlers) {
  // Only this exact kind opens a tunnel with the credential in hand; any other spelling is
  // dispatched like every other kind.
  if (c.job.action_kind == "publish-application") {
    auto published = cloud::device_authenticated_cloud_call(
        c.inputs.cloud(), c.state, [&](const std::string& credential) -> cloud::CloudResult<CloudJobCompletion> {
          auto body = apps::run_publish_application_job(c.inputs.cloud(), c.device_id, c.job, c.device_name, credential);
          if (!body) return cloud::cloud_failure(body.error().to_string());  // no status: never retried
          return std::move(*body);
        });
    if (published) return std::move(*published);
    return failure_completion(c.job, c.device_name, published.error());
  }
  const JobDispatch dispatch{c.inputs, c.bootstrap, c.plan, c.state, c.job, c.device_name};
  auto completion = execute_cloud_job_locally(dispatch, handlers);
  if (completion) return std::move(*completion);
  foundation::log::error("execute_cloud_job_locally failed", {{"action_kind", c.job.action_kind},
                                                             {"job_id", c.job.id},
                                                             {"error", completion.error().to_string()}});
  return failure_completion(c.job, c.device_name, completion.error());
}

Result<Outcome> report(const RunContext& c, const CloudJobCompletion& completion) {
  const auto& cloud = c.inputs.cloud();
  const CloudJobOutcome outcome{c.job.id, c.job.action_kind, completion.state, false, false};
  auto reported = post_job_terminal_state(cloud, c.state, c.device_id, c.job.id, completion.state,
                                          completion.progress_percent, completion.summary,
                                          completion.agent_session_id);
  if (reported) {
    std::optional<std::string> last_error;
    if (completion.state == "failed") last_error = completion.summary;
    VELK_TRY(save_last_error(cloud, c.state, std::move(last_error)));
    return Outcome(outcome);
  }
  outbox::outbox_entry::JobStatus entry{
      .queued_at_unix = foundation::now_unix_seconds(),
      .device_id = c.device_id,
      .job_id = c.job.id,
      .request = {completion.state, completion.progress_percent, completion.summary, completion.agent_session_id}};
  VELK_TRY(outbox::queue_cloud_outbox_entry(cloud.outbox_path, std::move(entry), cloud.max_history_entries));
  VELK_TRY(save_last_error(cloud, c.state,
                           cut_and_redacted(fmt::format("{} queued for retry on {}: {}", action_label(c.job.action_kind),
                                                        c.device_name, reported.error().to_string()))));
  CloudJobOutcome queued = outcome;
  queued.queued_for_retry = true;
  return Outcome(queued);
}

SupportBundleIngestRequest bundle_request(const RunContext& c, const std::string& artifact) {
  return {c.job.id, build_support_bundle_file_name(c.device_name), "application/json", artifact};
}

Result<Outcome> upload_bundle(const RunContext& c, const std::string& artifact) {
  const auto& cloud = c.inputs.cloud();
  const std::string path = cloud::fill_path_template(
      cloud::cloud_endpoint(cloud::CloudEndpointId::SupportBundleIngest).path_template, {c.device_id});
  auto uploaded = cloud::device_authenticated_cloud_call(cloud, c.state, [&](const std::string& credential) {
    return cloud::post_json_signed(cloud, path, bundle_request(c, artifact), credential);
  });
  CloudJobOutcome outcome{c.job.id, c.job.action_kind, "succeeded", false, false};
  if (uploaded) {
    VELK_TRY(save_last_error(cloud, c.state, std::nullopt));
    outcome.uploaded_support_bundle = true;
    return Outcome(outcome);
  }
  // The queued copy gets its own file name, stamped now.
  outbox::outbox_entry::SupportBundle entry{.queued_at_unix = foundation::now_unix_seconds(),
                                            .device_id = c.device_id,
                                            .request = bundle_request(c, artifact)};
  VELK_TRY(outbox::queue_cloud_outbox_entry(cloud.outbox_path, std::move(entry), cloud.max_history_entries));
  VELK_TRY(save_last_error(cloud, c.state,
                           cut_and_redacted(fmt::format("Collect bundle queued for retry on {}: {}", c.device_name,
                                                        uploaded.error().to_string()))));
  outcome.queued_for_retry = true;
  return Outcome(outcome);
}

}  // namespace

Result<Outcome> process_cloud_job_once_blocking(const JobPassInputs& inputs) {
  return process_cloud_job_once_blocking(inputs, device_job_handlers());
}

Result<Outcome> process_cloud_job_once_blocking(const JobPassInputs& inputs, const DeviceJobHandlers& handlers) {
  const auto& cloud = inputs.cloud();
  auto loaded_bootstrap = common::load_state(inputs.config.state_path);
  if (!loaded_bootstrap) return std::unexpected(DaemonError::device(std::move(loaded_bootstrap.error())));
  if (!*loaded_bootstrap || !(*loaded_bootstrap)->setup_complete) return Outcome{};
  const common::BootstrapState& bootstrap = **loaded_bootstrap;

  const auto plan = VELK_TRY(provisioner::load_install_plan(inputs.config.setup_root));
  CloudBridgeState state = VELK_TRY(cloud::load_cloud_bridge_state(cloud.bridge_state_path));
  if (!state.device_id) return Outcome{};
  const std::string device_id = *state.device_id;

  auto claimed = cloud::device_authenticated_cloud_call(
      cloud, state, [&](const std::string& credential) { return claim_next_job(cloud, device_id, credential); });
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return Outcome{};
  const CloudRemoteJob& job = **claimed;

  if (inputs.on_claimed) inputs.on_claimed(job);
  const std::string device_name = cloud::runtime_device_name(bootstrap.device.hostname, plan, state);
  const RunContext context{inputs, bootstrap, plan, state, device_id, job, device_name};
  // Held until the report below is delivered or queued, and handed back to the syncs as it goes;
  // the outbox is replayed before the syncs ask the cloud what to publish.
  const auto owned = apps::ApplicationJobClaim::take(job);
  const CloudJobCompletion completion =
      owned ? run_job(context, handlers) : failure_completion(job, device_name, owned.error());
  if (completion.support_bundle_artifact) return upload_bundle(context, *completion.support_bundle_artifact);
  return report(context, completion);
}

}  // namespace velk::daemon::jobs
