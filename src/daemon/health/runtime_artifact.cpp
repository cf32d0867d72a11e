#include "daemon/health/runtime_artifact.h"

#include <sys/stat.h>

#include "common/json_record_impl.h"
#include "common/file_reader.h"

namespace velk::daemon::health {

RuntimeArtifact read_runtime_artifact(const std::filesystem::path& path, std::string_view label) {
  RuntimeArtifact artifact;
  // No file, nor folder, is no artifact; one that cannot be looked at is unreadable, not absent.
  auto text = common::read_utf8_file_if_present(path);
  if (text && !*text) return artifact;
  artifact.present = true;
  if (!text) {
    artifact.warning = std::string(label) + " artifact is unreadable: " + text.error().text;
    return artifact;
  }
  auto value = common::json::parse_value(**text);
  if (!value) {
    artifact.warning = std::string(label) + " artifact is not valid JSON: " + value.error().text;
    return artifact;
  }
  artifact.value = std::move(*value);
  return artifact;
}

}  // namespace velk::daemon::health
