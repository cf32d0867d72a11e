#pragma once
// Where an update artifact may come from, and fetching it: a local manifest names local files, a
// remote one only https artifacts of its own origin.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::updates {

// A parsed https or http source in normalised form: scheme and host lower-cased, the port always
// set (the scheme's default when the text has none).
struct RemoteUpdateUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::uint16_t port = 0;
  bool operator==(const RemoteUpdateUrl&) const = default;
};

// "http://..." fails ("remote {label} {source} must use https"); "https://..." is parsed; any
// other text (capital scheme letters, a relative path) is local: none.
foundation::Result<std::optional<RemoteUpdateUrl>> parse_remote_update_url(std::string_view source, std::string_view label);

bool same_remote_update_origin(const RemoteUpdateUrl& a, const RemoteUpdateUrl& b);

// The artifact's bytes, whole, after the origin rules; one GET for an https source, a read of the
// file for a local one. Blocking.
foundation::Result<std::string> load_update_artifact(std::string_view manifest_source, std::string_view artifact_source,
                                                     std::chrono::milliseconds timeout);

}  // namespace velk::daemon::updates
