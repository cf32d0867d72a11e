#include "daemon/updates/artifact_metadata.h"

#include "common/file_reader.h"

namespace velk::daemon::updates {

std::optional<std::string> installed_artifact_version(const std::filesystem::path& metadata_path) {
  auto text = common::read_utf8_file(metadata_path);
  if (!text) return std::nullopt;
  auto metadata = common::json::parse_record<UpdateArtifactMetadata>(*text);
  if (!metadata) return std::nullopt;
  return std::move(metadata->version);
}

}  // namespace velk::daemon::updates
