#pragma once
// "velk-artifact.json": the metadata at the root of a tarball artifact, also kept beside the
// installed content, where it tells the installed version.

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "common/json_record.h"

namespace velk::daemon::updates {

struct UpdateArtifactMetadata {
  std::string component;
  std::string version;
  std::optional<std::string> artifact_kind;
  bool operator==(const UpdateArtifactMetadata&) const = default;
};

// The metadata file's "version"; none when it is missing, unreadable or malformed.
std::optional<std::string> installed_artifact_version(const std::filesystem::path& metadata_path);

}  // namespace velk::daemon::updates

template <>
struct velk::common::json::Record<velk::daemon::updates::UpdateArtifactMetadata> {
  static constexpr std::string_view name = "UpdateArtifactMetadata";
  static constexpr bool objects_only = true;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::daemon::updates::UpdateArtifactMetadata;
    return std::tuple{required("component", &T::component), required("version", &T::version),
                      optional("artifactKind", &T::artifact_kind)};
  }
};
