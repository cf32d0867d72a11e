#include "daemon/jobs/job_pass.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/bootstrap_state.h"
#include "daemon/foundation/bootstrap_state_file.h"
#include "daemon/foundation/state_writes.h"
#include "common/file_reader.h"
#include "common/redact.h"
#include "daemon/apps/application_job_claim.h"
#include "daemon/apps/application_tunnels.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/jobs/claimed_jobs.h"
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
  const std::filesystem::path& records;  // cloud-claimed-jobs.json
  apps::ApplicationJobClaim* claim;      // none when the job could not own its application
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

// The report waits: the job's application stays held until the cloud has it.
void keep_application(const RunContext& c) {
  if (c.claim != nullptr) c.claim->keep_until_report_settled();
}

Result<Outcome> report(const RunContext& c, const CloudJobCompletion& completion) {
  const auto& cloud = c.inputs.cloud();
  const CloudJobOutcome outcome{c.job.id, c.job.action_kind, completion.state, false, false};
  const reports::DeviceJobUpdateRequest request{completion.state, completion.progress_percent, completion.summary,
                                                completion.agent_session_id};
  // Recorded before the post: a daemon that stops from here on sends this report at its next start.
  // The record holds in memory whatever becomes of the file, whose fault the store says once.
  (void)record_job_report(c.records, c.job.id, request);
  auto reported = post_job_terminal_state(cloud, c.state, c.device_id, c.job.id, completion.state,
                                          completion.progress_percent, completion.summary,
                                          completion.agent_session_id);
  if (reported) {
    (void)record_report_accepted(c.records, c.job.id);
    std::optional<std::string> last_error;
    if (completion.state == "failed") last_error = completion.summary;
    VELK_TRY(save_last_error(cloud, c.state, std::move(last_error)));
    return Outcome(outcome);
  }
  keep_application(c);
  outbox::outbox_entry::JobStatus entry{
      .queued_at_unix = foundation::now_unix_seconds(), .device_id = c.device_id, .job_id = c.job.id, .request = request};
  VELK_TRY(outbox::queue_cloud_outbox_entry(cloud.outbox_path, std::move(entry), cloud.max_history_entries));
  // From here the outbox delivers it, never a later pass.
  (void)record_job_queued(c.records, c.job.id);
  VELK_TRY(save_last_error(cloud, c.state,
                           cut_and_redacted(fmt::format("{} queued for retry on {}: {}", action_label(c.job.action_kind),
                                                        c.device_name, reported.error().to_string()))));
  CloudJobOutcome queued = outcome;
  queued.queued_for_retry = true;
  return Outcome(queued);
}

// What a job an earlier run of the daemon stopped in reports now without running again: the report
// it had made, or for a job that had none, what can be told of it. None for a job that is run
// again: one safe to run twice (runs_again_after_stop), and a factory reset that removed the
// bootstrap state with no new one written since (cut off before the onboarding service came up).
std::optional<CloudJobCompletion> completion_after_stop(const ClaimedJobRecord& record, const std::string& device_name,
                                                        const std::optional<common::BootstrapState>& bootstrap) {
  if (record.report) {
    return CloudJobCompletion{.state = record.report->state,
                              .summary = record.report->summary,
                              .progress_percent = record.report->progress_percent,
                              .agent_session_id = record.report->ondrel_session_id};
  }
  if (runs_again_after_stop(record.job.action_kind)) return std::nullopt;
  const std::string& kind = record.job.action_kind;
  const auto cut_off = [&](std::string_view what) {
    return CloudJobCompletion{
        .state = "failed",
        .summary = cut_and_redacted(fmt::format("{} failed on {}: {}", action_label(kind), device_name, what))};
  };
  // Their own effect stops the daemon: this start is what the job asked for.
  if (kind == "restart-daemon") {
    return CloudJobCompletion{.state = "succeeded",
                              .summary = fmt::format("Runtime daemon restart scheduled on {}.", device_name)};
  }
  const auto boot_id = current_boot_id();
  if (kind == "reboot-device" && record.boot_id && boot_id && *boot_id != *record.boot_id) {
    return CloudJobCompletion{.state = "succeeded", .summary = fmt::format("Device reboot scheduled on {}.", device_name)};
  }
  if (kind == "factory-reset-device") {
    if (!bootstrap) return std::nullopt;
    const bool untouched = record.bootstrap_created_at_unix == bootstrap->created_at_unix &&
                           record.bootstrap_updated_at_unix == bootstrap->updated_at_unix;
    if (untouched) return cut_off("the daemon stopped before the reset removed anything; nothing was reset");
    // The bootstrap state it started from is gone: the onboarding service wrote a new one.
    if (record.bootstrap_created_at_unix || !bootstrap->setup_complete) {
      return CloudJobCompletion{.state = "succeeded", .summary = factory_reset_summary(device_name)};
    }
  }
  return cut_off("the daemon stopped while the job ran; what it had done by then stays as it was");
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
    (void)record_report_accepted(c.records, c.job.id);
    VELK_TRY(save_last_error(cloud, c.state, std::nullopt));
    outcome.uploaded_support_bundle = true;
    return Outcome(outcome);
  }
  // The queued copy gets its own file name, stamped now.
  outbox::outbox_entry::SupportBundle entry{.queued_at_unix = foundation::now_unix_seconds(),
                                            .device_id = c.device_id,
                                            .request = bundle_request(c, artifact)};
  VELK_TRY(outbox::queue_cloud_outbox_entry(cloud.outbox_path, std::move(entry), cloud.max_history_entries));
  (void)record_job_queued(c.records, c.job.id);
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

namespace {

// Runs or reports `left`, a job an earlier run of the daemon (or a pass of this one whose report
// reached neither the cloud nor the outbox) did not finish.
Result<Outcome> finish_left_over(const JobPassInputs& inputs, const DeviceJobHandlers& handlers,
                                 std::pair<ClaimedJobRecord, LiveJob>& left,
                                 const std::optional<common::BootstrapState>& bootstrap,
                                 const std::optional<provisioner::InstallPlan>& plan, CloudBridgeState& state,
                                 const std::filesystem::path& records) {
  const ClaimedJobRecord& record = left.first;
  const CloudRemoteJob& job = record.job;
  // The job loop learns its kind before it runs: a whole-device one is never set aside.
  if (inputs.on_claimed) inputs.on_claimed(job);
  foundation::log::info("finishing a remote job the daemon stopped in before the cloud had its report",
                        {{"job_id", job.id}, {"action_kind", job.action_kind}});
  const common::BootstrapState none{};
  const common::BootstrapState& device = bootstrap ? *bootstrap : none;
  // With the bootstrap state gone (a reset), the kernel's host name stands in for the device's.
  const std::string host =
      bootstrap ? bootstrap->device.hostname
                : foundation::trimmed(common::read_file_head(foundation::system_path("/proc/sys/kernel/hostname"), 256)
                                          .value_or(""));
  const std::string device_name = cloud::runtime_device_name(host, plan, state);
  auto owned = apps::ApplicationJobClaim::take(job);
  const RunContext context{inputs, records, owned ? &*owned : nullptr, device, plan, state,
                           *state.device_id, job, device_name};
  if (auto kept = completion_after_stop(record, device_name, bootstrap)) return report(context, *kept);
  const CloudJobCompletion completion =
      owned ? run_job(context, handlers) : failure_completion(job, device_name, owned.error());
  if (completion.support_bundle_artifact) return upload_bundle(context, *completion.support_bundle_artifact);
  return report(context, completion);
}

// The install plan and the bridge state a pass needs; none while either stands unreadable (said
// once already: the pass waits).
struct PassFiles {
  std::optional<provisioner::InstallPlan> plan;
  CloudBridgeState state;
};
Result<std::optional<PassFiles>> load_pass_files(const JobPassInputs& inputs) {
  const std::filesystem::path& setup_root = inputs.config.setup_root;
  const std::filesystem::path& bridge_state = inputs.cloud().bridge_state_path;
  auto plan = provisioner::load_install_plan(setup_root);
  if (!plan && foundation::state_file_unreadable(provisioner::install_plan_path(setup_root))) return std::nullopt;
  auto state = cloud::load_cloud_bridge_state(bridge_state);
  if (!state && foundation::state_file_unreadable(bridge_state)) return std::nullopt;
  return PassFiles{.plan = VELK_TRY(std::move(plan)), .state = VELK_TRY(std::move(state))};
}

// With the setup gate closed, as a factory reset leaves it: only a reset a stop cut off is finished
// and reported (its report would have gone out while the onboarding is open); nothing is claimed.
Result<Outcome> finish_cut_off_reset(const JobPassInputs& inputs, const DeviceJobHandlers& handlers,
                                     const std::optional<common::BootstrapState>& bootstrap) {
  const auto& cloud = inputs.cloud();
  const std::filesystem::path records = claimed_jobs_path(cloud);
  auto recorded = load_claimed_jobs(records);
  if (!recorded || std::ranges::none_of(recorded->jobs, [](const ClaimedJobRecord& r) {
        return r.job.action_kind == "factory-reset-device";
      })) {
    return Outcome{};
  }
  auto files = VELK_TRY(load_pass_files(inputs));
  if (!files) return Outcome{};
  const std::optional<provisioner::InstallPlan>& plan = files->plan;
  CloudBridgeState& state = files->state;
  if (!state.device_id) return Outcome{};
  auto left = VELK_TRY(take_left_over_job(records, true));
  if (!left) return Outcome{};
  return finish_left_over(inputs, handlers, *left, bootstrap, plan, state, records);
}

}  // namespace

Result<Outcome> process_cloud_job_once_blocking(const JobPassInputs& inputs, const DeviceJobHandlers& handlers) {
  const auto& cloud = inputs.cloud();
  // A state file standing unreadable is said once already (state_writes.h): the pass waits.
  auto loaded_bootstrap = foundation::load_bootstrap_state(inputs.config.state_path);
  if (!loaded_bootstrap && foundation::state_file_unreadable(inputs.config.state_path)) return Outcome{};
  if (!loaded_bootstrap) return std::unexpected(DaemonError::device(std::move(loaded_bootstrap.error())));
  if (!*loaded_bootstrap || !(*loaded_bootstrap)->setup_complete) {
    return finish_cut_off_reset(inputs, handlers, *loaded_bootstrap);
  }
  const common::BootstrapState& bootstrap = **loaded_bootstrap;

  auto files = VELK_TRY(load_pass_files(inputs));
  if (!files) return Outcome{};
  const std::optional<provisioner::InstallPlan>& plan = files->plan;
  CloudBridgeState& state = files->state;
  if (!state.device_id) return Outcome{};
  const std::string device_id = *state.device_id;
  const std::filesystem::path records = claimed_jobs_path(cloud);
  retry_claimed_jobs_write(records);
  // Records that cannot be read may hold the job the cloud hands out next as accepted or left over.
  if (!claimed_jobs_known(records)) return Outcome{};

  // What an earlier run of the daemon claimed and the cloud never had a report of is finished
  // before anything new is claimed.
  if (auto left = VELK_TRY(take_left_over_job(records))) {
    return finish_left_over(inputs, handlers, *left, *loaded_bootstrap, plan, state, records);
  }

  auto claimed = cloud::device_authenticated_cloud_call(
      cloud, state, [&](const std::string& credential) { return claim_next_job(cloud, device_id, credential); });
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return Outcome{};
  const CloudRemoteJob& job = **claimed;

  // A job is run once, however often the cloud hands it out, whichever way its report went.
  if (report_was_accepted(records, job.id)) {
    foundation::log::info("remote job handed out again after the cloud accepted its report; not run or reported again",
                          {{"job_id", job.id}, {"action_kind", job.action_kind}});
    return Outcome{};
  }
  auto live = LiveJob::mark(records, job.id);
  if (!live) {
    foundation::log::info("remote job handed out again while it runs; not run again", {{"job_id", job.id}});
    return Outcome{};
  }
  if (VELK_TRY(find_claimed_job(records, job.id))) {
    foundation::log::info("remote job handed out again after it ran; its report waits to be accepted",
                          {{"job_id", job.id}, {"action_kind", job.action_kind}});
    return Outcome{};
  }

  if (inputs.on_claimed) inputs.on_claimed(job);
  const std::string device_name = cloud::runtime_device_name(bootstrap.device.hostname, plan, state);
  // Held until the cloud has accepted the report below (ApplicationJobClaim).
  auto owned = apps::ApplicationJobClaim::take(job);
  const RunContext context{inputs, records, owned ? &*owned : nullptr, bootstrap, plan, state, device_id, job,
                           device_name};
  std::optional<std::pair<std::uint64_t, std::uint64_t>> reset_from;
  if (job.action_kind == "factory-reset-device") reset_from.emplace(bootstrap.created_at_unix, bootstrap.updated_at_unix);
  CloudJobCompletion completion;
  if (!owned) {
    completion = failure_completion(job, device_name, owned.error());
  } else if (auto recorded = record_claimed_job(records, job, reset_from); !recorded && !runs_unrecorded(job.action_kind)) {
    // A stop would leave its effect unreported, and a cloud that hands it out again after a
    // restart would have it run twice (runs_unrecorded says which jobs run all the same).
    foundation::log::warn("remote job refused: it could not be recorded before it ran",
                          {{"job_id", job.id}, {"action_kind", job.action_kind}});
    completion = failure_completion(
        job, device_name,
        DaemonError::message("the job was not run: it could not be recorded on the device's disk first (" +
                             recorded.error().to_string() + ")"));
  } else {
    completion = run_job(context, handlers);
  }
  if (completion.support_bundle_artifact) return upload_bundle(context, *completion.support_bundle_artifact);
  return report(context, completion);
}

}  // namespace velk::daemon::jobs
