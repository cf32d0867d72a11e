#pragma once
// Publishing applications through the tunnel publisher: the publish and unpublish jobs, and the
// re-publishing of the tunnels that the cloud lists as active (after a restart and on each sync).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/reports/job_records.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/wire/tunnel_error.h"

namespace velk::daemon::apps {

// The "publish-application" job body. The job pass runs it inside device_authenticated_cloud_call,
// which supplies `device_credential`; its errors carry no HTTP status, so they are never retried.
foundation::Result<reports::CloudJobCompletion> run_publish_application_job(const foundation::CloudSyncConfig& config,
                                                                            const std::string& device_id,
                                                                            const reports::CloudRemoteJob& job,
                                                                            std::string_view device_name,
                                                                            const std::string& device_credential);

// Publishes (or publishes again) one application's project folder, found by the caller; the broker's public URL if it gave one. The tunnel re-reads the credential from the
// bridge-state file on every connect.
tunnel::TunnelResult<std::optional<std::string>> publish_application_tunnel(const foundation::CloudSyncConfig& config,
                                                                            const std::string& device_id,
                                                                            const std::string& device_credential,
                                                                            const std::string& application_id,
                                                                            tunnel::ServedFolder project_folder);

struct ProjectFolder;

// The project folder for its server, once it was found walking down from "Projects" without
// following a link (O_PATH, so a file there passes as the metadata test does); none when it is
// missing. The server walks the same way again on every request, so a folder that a build renames
// over or makes anew is served from the next request on, and a link put there serves nothing.
foundation::Result<std::optional<tunnel::ServedFolder>> open_published_folder(const ProjectFolder& project);

// The "unpublish-application" job.
foundation::Result<reports::CloudJobCompletion> unpublish_application_tunnel(const reports::CloudRemoteJob& job,
                                                                             std::string_view device_name);

// Asks the cloud which tunnels should be active and publishes each one the publisher takes on: not
// published, not underway, not unpublished since the cloud was asked (ApplicationPublisherManager::
// take_on, which asks only memory), nor left down by an unpublish or a delete that no listing
// asked since its hand-back has left out (ApplicationPublisherManager::listing_seen). Each is
// looked at (its folder) on one of 4 threads that live on, and its connect holds no thread; the
// call waits for them, all together, at most 1 s, and one still underway then logs its outcome
// when it has one. An unpublish meanwhile withdraws it at any step. Never fails; every outcome is
// logged.
void bootstrap_published_application_tunnels(const foundation::CloudSyncConfig& config);

// The listed applications taken on now: being looked at or connecting.
std::size_t listed_applications_underway();

}  // namespace velk::daemon::apps
