#include "daemon/apps/application_tunnels.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "daemon/apps/application_folders.h"
#include "daemon/apps/application_payloads.h"
#include "daemon/apps/application_publisher.h"
#include "daemon/apps/job_payload_reading.h"
#include "daemon/apps/project_file_system.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/handoff_threads.h"
#include "daemon/foundation/log.h"

namespace velk::daemon::apps {
namespace fs = std::filesystem;
namespace log = foundation::log;
using foundation::fail_message;
using foundation::Result;

namespace {

// Re-reads the bridge-state file on every call, so a reconnecting tunnel picks up the credential
// that another task saved meanwhile. An unreadable file gives none, without a log.
std::function<std::optional<std::string>()> bridge_state_credential_provider(fs::path state_path) {
  return [state_path = std::move(state_path)]() -> std::optional<std::string> {
    auto state = cloud::load_cloud_bridge_state(state_path);
    if (!state) return std::nullopt;
    return state->device_credential;
  };
}

cloud::CloudResult<DeviceActiveTunnelsResponse> query_active_tunnels(const foundation::CloudSyncConfig& config,
                                                                     const std::string& device_id,
                                                                     const std::string& credential) {
  const std::string path =
      cloud::fill_path_template(cloud::cloud_endpoint(cloud::CloudEndpointId::Tunnels).path_template, {device_id});
  return cloud::signed_request_json<DeviceActiveTunnelsResponse>(config, "GET", path, cloud::NoBody{}, credential);
}

tunnel::TunnelClientConfig tunnel_client_config(const foundation::CloudSyncConfig& config, const std::string& device_id,
                                                const std::string& device_credential,
                                                const std::string& application_id) {
  tunnel::TunnelClientConfig client;
  client.cloud_api_base_url = config.api_base_url;
  client.application_id = application_id;
  client.device_id = device_id;
  client.device_credential = device_credential;
  client.credential_provider = bridge_state_credential_provider(config.bridge_state_path);
  client.local_port = 0;
  // The daemon's runtime folder, where the bridge state lives.
  client.answer_spill_folder = config.bridge_state_path.parent_path();
  return client;
}

}  // namespace

Result<std::optional<tunnel::ServedFolder>> open_published_folder(const ProjectFolder& project) {
  auto parent = open_project_parent(project, false);
  auto folder = parent ? open_project_entry(parent->get(), project, O_PATH, false)
                       : std::unexpected(std::move(parent.error()));
  if (!folder) {
    if (!folder.error().link && (folder.error().error == ENOENT || folder.error().error == ENOTDIR)) {
      return std::optional<tunnel::ServedFolder>();
    }
    return std::unexpected(folder.error().to_error());
  }
  tunnel::ServedFolder served{
      [home = project.tree.home_path, relative = project.relative](foundation::LookupMode mode) {
        return reopen_project_folder(home, relative, mode);
      },
      project.joined};
  return std::optional<tunnel::ServedFolder>(std::move(served));
}

namespace {

// The listed applications not published yet are each looked at (the folder) on a thread of the
// set, which then starts the publish; the connect is the tunnel runtime's and holds no thread. A
// file system that holds the looks holds these threads, and no sync. The threads live on, so a
// sync with nothing to hand over starts none.
constexpr std::size_t kListedLookThreads = 4;
// How long a sync waits for the applications it handed over, all together; one still looking or
// connecting then goes on alone and logs its outcome when it has one.
constexpr auto kListedPublishWait = std::chrono::seconds(1);

foundation::HandoffThreads& listed_looks() {
  static auto* looks = new foundation::HandoffThreads(kListedLookThreads, "velk-republish");  // outlives any caller
  return *looks;
}

// The applications one sync handed over and that have not finished yet.
struct HandedOver {
  std::mutex mu;
  std::condition_variable finished_cv;
  std::size_t left = 0;

  void finish() {
    {
      std::lock_guard lock(mu);
      if (left > 0) --left;
    }
    finished_cv.notify_all();
  }
  void wait_until(foundation::WaitClock::time_point deadline) {
    std::unique_lock lock(mu);
    finished_cv.wait_until(lock, deadline, [this] { return left == 0; });
  }
};

// The publisher no longer holds the application for this publish, and its sync hears that it finished.
void finish_listed(const std::string& id, const std::shared_ptr<HandedOver>& handed) {
  application_publisher().let_go(id);
  handed->finish();
}

void log_bootstrap_outcome(const std::string& id, const tunnel::TunnelResult<std::optional<std::string>>& url) {
  if (!url) {
    log::warn("failed to bootstrap published application tunnel", {{"application_id", id}, {"error", url.error().to_string()}});
  } else if (*url) {
    log::info("bootstrapped published application tunnel after daemon startup",
              {{"application_id", id}, {"public_url", **url}});
  } else {
    log::info("bootstrapped published application tunnel after daemon startup (no public URL)",
              {{"application_id", id}});
  }
}

// On a thread of the set: the folder, then the publish, which finishes it. An unpublish since the
// cloud listed the application (`mark`) withdraws it at every step.
void bootstrap_one(const foundation::CloudSyncConfig& config, const std::string& device_id,
                   const std::string& credential, const DeviceTunnelListItem& item, std::uint64_t mark,
                   const std::shared_ptr<HandedOver>& handed) {
  const std::string& id = item.application_id;
  auto project = locate_project_folder(std::nullopt, item.project_slug, id);
  auto folder = project ? open_published_folder(*project) : std::unexpected(std::move(project.error()));
  if (!folder) {
    log::warn("skipping bootstrap of published tunnel; failed to resolve project directory",
              {{"application_id", id}, {"error", folder.error().to_string()}});
    return finish_listed(id, handed);
  }
  if (!*folder) {
    log::warn("skipping bootstrap of published tunnel; project directory does not exist",
              {{"application_id", id}, {"project_dir", project->joined.string()}});
    return finish_listed(id, handed);
  }
  if (application_publisher().withdrawn_since(id, mark)) {
    log::info("skipping bootstrap of published tunnel; the application was unpublished meanwhile",
              {{"application_id", id}});
    return finish_listed(id, handed);
  }
  application_publisher().publish(tunnel_client_config(config, device_id, credential, id), std::move(**folder), mark,
                                  [id, handed](tunnel::TunnelResult<std::optional<std::string>> url) {
                                    log_bootstrap_outcome(id, url);
                                    finish_listed(id, handed);
                                  });
}

// The listed applications a job took down and the listing still names (it may lag the cloud's
// acceptance of the job's report): they stay down, said once for each hand-back. The others the
// listing no longer names are the syncs' again.
std::vector<std::string> kept_down(const std::vector<DeviceTunnelListItem>& items, std::uint64_t mark) {
  std::vector<std::string> listed;
  listed.reserve(items.size());
  for (const auto& item : items) listed.push_back(item.application_id);
  std::vector<std::string> down;
  for (auto& kept : application_publisher().listing_seen(mark, listed)) {
    if (kept.first) {
      log::info("skipping bootstrap of published tunnel; the application was unpublished or deleted and the cloud "
                "still lists it",
                {{"application_id", kept.application_id}});
    }
    down.push_back(std::move(kept.application_id));
  }
  return down;
}

// Hands each listed application that the publisher takes on (neither published, nor underway, nor
// unpublished since `mark`) and that is not kept down to a thread of the set and waits for them up
// to kListedPublishWait, all together. One that finds no free thread by then is left to a later sync.
void bootstrap_listed(const foundation::CloudSyncConfig& config, const std::string& device_id,
                      const std::string& credential, const std::vector<DeviceTunnelListItem>& items,
                      std::uint64_t mark, const std::vector<std::string>& down) {
  const auto deadline = foundation::WaitClock::now() + kListedPublishWait;
  auto handed = std::make_shared<HandedOver>();
  for (const auto& item : items) {
    if (std::ranges::find(down, item.application_id) != down.end()) continue;
    if (!application_publisher().take_on(item.application_id, mark)) continue;
    {
      std::lock_guard lock(handed->mu);
      ++handed->left;
    }
    auto started = listed_looks().start_by(deadline, [config, device_id, credential, item, mark, handed] {
      try {
        bootstrap_one(config, device_id, credential, item, mark, handed);
      } catch (const std::exception& failure) {
        // Never left taken on: a later sync hands it over again.
        log::warn("failed to bootstrap published application tunnel",
                  {{"application_id", item.application_id}, {"error", failure.what()}});
        finish_listed(item.application_id, handed);
      }
    });
    if (!started) {
      log::warn("published application tunnel left for the next sync; every look at a project folder is still waiting",
                {{"application_id", item.application_id}});
      finish_listed(item.application_id, handed);
    }
  }
  handed->wait_until(deadline);
}

}  // namespace

tunnel::TunnelResult<std::optional<std::string>> publish_application_tunnel(const foundation::CloudSyncConfig& config,
                                                                            const std::string& device_id,
                                                                            const std::string& device_credential,
                                                                            const std::string& application_id,
                                                                            tunnel::ServedFolder project_folder) {
  return application_publisher().publish_sync(tunnel_client_config(config, device_id, device_credential, application_id),
                                              std::move(project_folder));
}

Result<reports::CloudJobCompletion> run_publish_application_job(const foundation::CloudSyncConfig& config,
                                                                const std::string& device_id,
                                                                const reports::CloudRemoteJob& job,
                                                                std::string_view device_name,
                                                                const std::string& device_credential) {
  const auto payload = VELK_TRY(read_job_payload<PublishApplicationJobPayload>(job, "publish-application"));
  VELK_TRY(project_file_system_answers(payload.project_path, payload.project_slug, payload.application_id));
  const ProjectFolder project =
      VELK_TRY(locate_project_folder(payload.project_path, payload.project_slug, payload.application_id));
  auto folder = VELK_TRY(open_published_folder(project));
  if (!folder) {
    return fail_message(fmt::format("publish-application project directory does not exist: {}", project.joined.string()));
  }
  auto url =
      publish_application_tunnel(config, device_id, device_credential, payload.application_id, std::move(*folder));
  if (!url) return fail_message(url.error().to_string());
  if (*url && !(*url)->empty()) {
    return succeeded_job(
        fmt::format("Application '{}' published on {}; public URL: {}", payload.application_id, device_name, **url));
  }
  return succeeded_job(
      fmt::format("Application '{}' published on {}; broker handshake accepted.", payload.application_id, device_name));
}

Result<reports::CloudJobCompletion> unpublish_application_tunnel(const reports::CloudRemoteJob& job,
                                                                 std::string_view device_name) {
  const auto payload = VELK_TRY(read_job_payload<UnpublishApplicationJobPayload>(job, "unpublish-application"));
  auto stopped = application_publisher().unpublish_sync(payload.application_id);
  if (!stopped) return fail_message(stopped.error().to_string());
  if (*stopped) {
    return succeeded_job(fmt::format("Application '{}' tunnel stopped on {}; the public URL is no longer reachable.",
                                     payload.application_id, device_name));
  }
  return succeeded_job(fmt::format("Application '{}' had no active tunnel on {}; cloud state cleared.",
                                   payload.application_id, device_name));
}

std::size_t listed_applications_underway() { return application_publisher().taken_on_count(); }

void bootstrap_published_application_tunnels(const foundation::CloudSyncConfig& config) {
  auto loaded = cloud::load_cloud_bridge_state(config.bridge_state_path);
  if (!loaded) {
    log::warn("skipping published-tunnel bootstrap; cannot load cloud bridge state",
              {{"error", loaded.error().to_string()}});
    return;
  }
  const cloud::CloudBridgeState base = *loaded;
  cloud::CloudBridgeState state = std::move(*loaded);
  if (!state.device_id || state.device_id->empty()) {
    log::warn("skipping published-tunnel bootstrap; cloud bridge state has no device id");
    return;
  }
  const std::string device_id = *state.device_id;
  // Taken before the cloud is asked: an unpublish while it answers withdraws what it lists.
  const std::uint64_t mark = application_publisher().withdrawal_mark();
  auto listed = cloud::device_authenticated_cloud_call(
      config, state, [&](const std::string& credential) { return query_active_tunnels(config, device_id, credential); });
  if (!listed) {
    log::warn("skipping published-tunnel bootstrap; failed to query active tunnels",
              {{"error", listed.error().to_string()}});
    return;
  }
  // Field-level save under the file's lock: the query may have renewed the credential, and other
  // tasks may have changed other fields meanwhile.
  if (auto saved = cloud::save_cloud_bridge_state_changes(config.bridge_state_path, base, state); !saved) {
    log::warn("failed to save cloud bridge state after tunnel bootstrap query", {{"error", saved.error().to_string()}});
  }
  const std::vector<std::string> down = kept_down(listed->tunnels, mark);
  if (listed->tunnels.empty()) {
    log::info("no active published application tunnels to bootstrap");
    return;
  }
  bootstrap_listed(config, device_id, state.device_credential.value_or(""), listed->tunnels, mark, down);
}

}  // namespace velk::daemon::apps
