#pragma once
// Proof that a program is the component and version the manifest names: its "--version" line,
// asked of the staged file before it is installed and of the installed file afterwards.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "daemon/updates/program_version.h"

namespace velk::daemon::updates {

// The prefix the first version line of a component's program starts with ("velk-daemon ",
// "Ondrel Agent ", ...); none for a component outside the table.
std::optional<std::string_view> binary_identity_prefix(std::string_view component);

// The first non-empty line of "{path} --version", checked for the component's identity and for
// the same version numbers as `latest_version`.
foundation::Result<std::string> verify_binary_artifact_provenance(const std::filesystem::path& staged_path,
                                                                   std::string_view component, std::string_view latest_version,
                                                                   std::chrono::milliseconds time_limit = kVersionQueryTimeLimit);

// The same after the install, without the identity test.
foundation::Result<std::string> verify_applied_binary_version(const std::filesystem::path& installed_path,
                                                              std::string_view latest_version,
                                                              std::chrono::milliseconds time_limit = kVersionQueryTimeLimit);

}  // namespace velk::daemon::updates
