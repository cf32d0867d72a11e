#pragma once
// One JSON file written by the provisioner or the onboarding programs, read without failing:
// absent, present with its value, or present with the reason its value is missing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.h"

namespace velk::daemon::health {

struct RuntimeArtifact {
  bool present = false;
  std::optional<common::json::Value> value;
  std::optional<std::string> warning;
};

RuntimeArtifact read_runtime_artifact(const std::filesystem::path& path, std::string_view label);

}  // namespace velk::daemon::health
