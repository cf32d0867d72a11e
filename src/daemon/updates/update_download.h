#pragma once
// Downloads of update manifests and artifacts through the daemon's one HTTP client.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace velk::daemon::updates {

inline constexpr std::string_view kUpdateUserAgent = "velk-daemon/0.1.0";

struct DownloadError {
  enum class Stage {
    Fetching,  // no answer, a refused redirect, or a status of 400 or above
    Reading,   // the answer came but its body did not in full
  };
  Stage stage = Stage::Fetching;
  std::string message;
};

// One GET with the given "Accept" (none when empty) and "User-Agent: velk-daemon/0.1.0"; `timeout` bounds the
// whole exchange, connecting alone has 30 s. Redirects stay on the same origin (at most five),
// and the body is read whole with no cap.
std::expected<std::string, DownloadError> download_update_file(const std::string& url, std::string_view accept,
                                                               std::chrono::milliseconds timeout);

}  // namespace velk::daemon::updates
