#include "daemon/updates/binary_provenance.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "daemon/foundation/text.h"
#include "daemon/foundation/version.h"

namespace velk::daemon::updates {

using foundation::fail_message;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kIdentities{{
    {"velk-daemon", "velk-daemon "},
    {"velk-ondrel-daemon", "velk-daemon "},
    {"velk-ondrel-daemon.service", "velk-daemon "},
    {"ondrel-agent", "Ondrel Agent "},
    {"velk-ondrel-gateway", "Ondrel Agent "},
    {"velk-ble", "velk-ble "},
    {"velk-ondrel-ble", "velk-ble "},
    {"velk-ondrel-ble.service", "velk-ble "},
    {"velk-local-api", "velk-local-api "},
    {"velk-ondrel-local-api", "velk-local-api "},
    {"velk-ondrel-local-api.service", "velk-local-api "},
    {"local-discovery-helper", "configure-local-discovery "},
    {"configure-local-discovery", "configure-local-discovery "},
    {"configure_local_discovery.sh", "configure-local-discovery "},
}};

foundation::Result<std::string> version_line(const std::filesystem::path& path, std::chrono::milliseconds time_limit) {
  const std::string output = VELK_TRY(query_program_version(path.string(), time_limit));
  auto line = foundation::first_non_empty_line(output);
  if (!line) return fail_message(fmt::format("updated binary {} did not report a version line", path.string()));
  return std::move(*line);
}

}  // namespace

std::optional<std::string_view> binary_identity_prefix(std::string_view component) {
  for (const auto& [name, prefix] : kIdentities) {
    if (name == component) return prefix;
  }
  return std::nullopt;
}

foundation::Result<std::string> verify_binary_artifact_provenance(const std::filesystem::path& staged_path,
                                                                   std::string_view component, std::string_view latest_version,
                                                                   std::chrono::milliseconds time_limit) {
  std::string line = VELK_TRY(version_line(staged_path, time_limit));
  if (const auto prefix = binary_identity_prefix(component); prefix && !line.starts_with(*prefix)) {
    return fail_message(fmt::format("downloaded artifact for component '{}' reported unexpected identity '{}'", component, line));
  }
  if (!foundation::version_matches_expected(line, latest_version)) {
    return fail_message(fmt::format("downloaded artifact for component '{}' reported version '{}' but the manifest expected '{}'",
                                    component, line, latest_version));
  }
  return line;
}

foundation::Result<std::string> verify_applied_binary_version(const std::filesystem::path& installed_path,
                                                              std::string_view latest_version,
                                                              std::chrono::milliseconds time_limit) {
  std::string line = VELK_TRY(version_line(installed_path, time_limit));
  if (!foundation::version_matches_expected(line, latest_version)) {
    return fail_message(fmt::format("updated binary {} reported version '{}' but the manifest expected '{}'",
                                    installed_path.string(), line, latest_version));
  }
  return line;
}

}  // namespace velk::daemon::updates
