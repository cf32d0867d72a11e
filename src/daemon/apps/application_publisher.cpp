#include "daemon/apps/application_publisher.h"

namespace velk::daemon::apps {

tunnel::TunnelResult<std::optional<std::string>> publish_application(tunnel::TunnelClientConfig,
                                                                     const std::filesystem::path&) {
  return std::unexpected(tunnel::TunnelError::config("application publishing is not available yet"));
}

tunnel::TunnelResult<bool> stop_application_tunnel(const std::string&) { return false; }

bool application_is_published(const std::string&) { return false; }

}  // namespace velk::daemon::apps
