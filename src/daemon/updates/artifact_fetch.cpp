#include "daemon/updates/artifact_fetch.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/file_reader.h"
#include "daemon/updates/update_download.h"

namespace velk::daemon::updates {

using foundation::fail_message;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

}  // namespace

foundation::Result<std::optional<RemoteUpdateUrl>> parse_remote_update_url(std::string_view source, std::string_view label) {
  if (source.size() >= 7 && source.starts_with("http://")) {
    return fail_message(fmt::format("remote {} {} must use https", label, source));
  }
  if (source.size() < 8 || !source.starts_with("https://")) return std::optional<RemoteUpdateUrl>{};
  const auto parse_failure = [&](std::string_view error) {
    return fail_message(fmt::format("failed to parse remote {} {}: {}", label, source, error));
  };
  auto parsed = boost::urls::parse_absolute_uri(source);
  if (!parsed) return parse_failure(parsed.error().message());
  RemoteUpdateUrl url;
  url.scheme = ascii_lower(parsed->scheme());
  const std::string host = ascii_lower(parsed->encoded_host());
  if (host.empty()) return parse_failure("empty host");
  url.host = host;
  url.port = default_port(url.scheme);
  if (parsed->has_port() && !parsed->port().empty()) {
    const std::string_view text = parsed->port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > std::numeric_limits<std::uint16_t>::max()) {
      return parse_failure("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return std::optional(std::move(url));
}

bool same_remote_update_origin(const RemoteUpdateUrl& a, const RemoteUpdateUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

foundation::Result<std::string> load_update_artifact(std::string_view manifest_source, std::string_view artifact_source,
                                                     std::chrono::milliseconds timeout) {
  const auto manifest = VELK_TRY(parse_remote_update_url(manifest_source, "manifest source"));
  const auto artifact = VELK_TRY(parse_remote_update_url(artifact_source, "artifact source"));
  if (!manifest && artifact) return fail_message("local update manifests may only reference local artifact paths");
  if (manifest && !artifact) {
    return fail_message("remote update manifests may only reference https artifact URLs from the same origin");
  }
  if (manifest && artifact) {
    if (manifest->scheme != "https" || artifact->scheme != "https") {
      return fail_message("remote update manifests and artifacts must use https");
    }
    if (!same_remote_update_origin(*manifest, *artifact)) {
      return fail_message(fmt::format("artifact source {} must share the same origin as manifest source {}", artifact_source,
                                      manifest_source));
    }
    // No Accept of our own: the artifact is whatever bytes the manifest names.
    auto fetched = download_update_file(std::string(artifact_source), {}, timeout);
    if (!fetched) {
      const bool reading = fetched.error().stage == DownloadError::Stage::Reading;
      return fail_message(fmt::format("failed to {} update artifact from {}: {}", reading ? "read" : "fetch", artifact_source,
                                      fetched.error().message));
    }
    return std::move(*fetched);
  }
  // No cap of its own: the artifact is read whole, as a download is.
  auto read = common::read_file_bytes(std::filesystem::path(artifact_source), {.limit = std::numeric_limits<std::size_t>::max()});
  if (!read) return fail_message(fmt::format("failed to read update artifact from {}: {}", artifact_source, read.error().reason));
  return std::move(*read);
}

}  // namespace velk::daemon::updates
