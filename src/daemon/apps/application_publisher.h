#pragma once
// The process-wide application publisher, as the application jobs use it.

#include <filesystem>
#include <optional>
#include <string>

#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_error.h"

namespace velk::daemon::apps {

// Publishes (or publishes again) the folder under the application id; the broker's public URL.
tunnel::TunnelResult<std::optional<std::string>> publish_application(tunnel::TunnelClientConfig config,
                                                                     const std::filesystem::path& project_dir);

// Stops the application's tunnel and local server; true when it was published.
tunnel::TunnelResult<bool> stop_application_tunnel(const std::string& application_id);

bool application_is_published(const std::string& application_id);

}  // namespace velk::daemon::apps
