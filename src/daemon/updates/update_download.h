#pragma once
// Downloads of update manifests and artifacts through the daemon's one HTTP client. Each one is
// capped: a manifest is read whole up to its cap, an artifact is handed on piece by piece as it
// arrives and never held whole.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::updates {

struct DownloadError {
  enum class Stage {
    Fetching,  // no answer, a refused redirect, or a status of 400 or above
    Reading,   // the answer came but its body did not in full
    TooLarge,  // the body went past the cap
  };
  Stage stage = Stage::Fetching;
  std::string message;
};

// "1 MiB", "1 GiB", else "{n} bytes": a cap as the refusals name it.
std::string download_cap_text(std::uint64_t cap);

// One GET with the given "Accept" (none when empty) and the daemon's "User-Agent"; `timeout` bounds the
// whole exchange, connecting alone has 30 s. Redirects stay on the same origin (at most five),
// and the body is read whole, up to `cap` bytes (after inflating).
std::expected<std::string, DownloadError> download_update_file(const std::string& url, std::string_view accept,
                                                               std::chrono::milliseconds timeout, std::uint64_t cap);

// Takes each piece of a body as it arrives; an error ends the download (Reading, its text).
using DownloadSink = std::function<foundation::Status(std::span<const char> piece)>;

// The same GET, the body handed to `sink` as it arrives, up to `cap` bytes.
std::expected<void, DownloadError> stream_update_file(const std::string& url, std::string_view accept,
                                                      std::chrono::milliseconds timeout, std::uint64_t cap,
                                                      const DownloadSink& sink);

}  // namespace velk::daemon::updates
