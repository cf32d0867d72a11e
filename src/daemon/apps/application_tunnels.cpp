#include "daemon/apps/application_tunnels.h"

namespace velk::daemon::apps {

foundation::Result<jobs::CloudJobCompletion> run_publish_application_job(const foundation::CloudSyncConfig&,
                                                                         const std::string&,
                                                                         const jobs::CloudRemoteJob&,
                                                                         std::string_view, const std::string&) {
  return foundation::fail_message("publish-application is not available yet");
}

tunnel::TunnelResult<std::optional<std::string>> publish_application_tunnel(const foundation::CloudSyncConfig&,
                                                                            const std::string&, const std::string&,
                                                                            const std::string&,
                                                                            const std::filesystem::path&) {
  return std::unexpected(tunnel::TunnelError::config("application publishing is not available yet"));
}

foundation::Result<jobs::CloudJobCompletion> unpublish_application_tunnel(const jobs::CloudRemoteJob&,
                                                                          std::string_view) {
  return foundation::fail_message("unpublish-application is not available yet");
}

void bootstrap_published_application_tunnels(const foundation::CloudSyncConfig&) {}

}  // namespace velk::daemon::apps
