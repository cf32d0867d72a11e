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
  const auto too_large = [&] {
    return std::unexpected(
        ManifestLoadFailure{fmt::format("update manifest from {} exceeds {}", source, download_cap_text(kUpdateManifestCap)), {}});
  };
  std::string bytes;
  if (source.starts_with("https://")) {
    auto fetched = download_update_file(std::string(source), "application/json", timeout, kUpdateManifestCap);
    if (!fetched) {
      if (fetched.error().stage == DownloadError::Stage::TooLarge) return too_large();
      const bool reading = fetched.error().stage == DownloadError::Stage::Reading;
      return std::unexpected(ManifestLoadFailure{
          fmt::format("failed to {} update manifest from {}: {}", reading ? "read" : "fetch", source, fetched.error().message), {}});
    }
    bytes = std::move(*fetched);
  } else {
    auto read = common::read_file_bytes(std::filesystem::path(source), {.limit = kUpdateManifestCap});
    if (!read) {
      if (read.error().kind == common::FileReadError::Kind::TooLarge) return too_large();
      return std::unexpected(
          ManifestLoadFailure{fmt::format("failed to read update manifest from {}: {}", source, read.error().reason), {}});
    }
    bytes = std::move(*read);
  }
  return read_update_manifest_document(source, bytes, trust_key_path);
}

}  // namespace velk::daemon::updates
