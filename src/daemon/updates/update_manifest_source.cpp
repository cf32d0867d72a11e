#include <limits>

#include <fmt/format.h>

#include "common/file_reader.h"
#include "daemon/updates/update_download.h"
#include "daemon/updates/update_manifest.h"

namespace velk::daemon::updates {

ManifestLoadResult load_update_manifest(std::string_view source, const std::optional<std::filesystem::path>& trust_key_path,
                                        std::chrono::milliseconds timeout) {
  if (source.starts_with("http://")) {
    return std::unexpected(ManifestLoadFailure{fmt::format("remote update manifest source {} must use https", source), {}});
  }
  std::string bytes;
  if (source.starts_with("https://")) {
    auto fetched = download_update_file(std::string(source), "application/json", timeout);
    if (!fetched) {
      const bool reading = fetched.error().stage == DownloadError::Stage::Reading;
      return std::unexpected(ManifestLoadFailure{
          fmt::format("failed to {} update manifest from {}: {}", reading ? "read" : "fetch", source, fetched.error().message), {}});
    }
    bytes = std::move(*fetched);
  } else {
    // No cap of its own: the manifest is read whole.
    auto read = common::read_file_bytes(std::filesystem::path(source), {.limit = std::numeric_limits<std::size_t>::max()});
    if (!read) {
      return std::unexpected(
          ManifestLoadFailure{fmt::format("failed to read update manifest from {}: {}", source, read.error().reason), {}});
    }
    bytes = std::move(*read);
  }
  return read_update_manifest_document(source, bytes, trust_key_path);
}

}  // namespace velk::daemon::updates
