#pragma once
// The staged setup draft and the install progress that the onboarding programs keep in the
// setup root, condensed for the health checks and the remote-job dispatcher.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_record.h"

namespace velk::daemon::health {

enum class SetupInstallState { Idle, Queued, Running, Blocked, Completed, Failed };

struct SetupInstallProgressSnapshot {
  SetupInstallState state = SetupInstallState::Idle;
  std::optional<std::string> step;
  std::optional<std::uint64_t> updated_at_unix;
  bool operator==(const SetupInstallProgressSnapshot&) const = default;
};

struct SetupActivationContext {
  std::optional<std::uint64_t> staged_draft_updated_at_unix;
  std::optional<SetupInstallProgressSnapshot> install_progress;
  std::vector<std::string> warnings;
  bool operator==(const SetupActivationContext&) const = default;
};

// Never fails: unreadable or invalid files become warnings; a missing file is no warning.
SetupActivationContext load_setup_activation_context(const std::filesystem::path& setup_root);

}  // namespace velk::daemon::health

template <>
struct velk::common::json::Enum<velk::daemon::health::SetupInstallState> {
  using E = velk::daemon::health::SetupInstallState;
  static constexpr std::array values{
      std::pair{E::Idle, std::string_view{"idle"}},           std::pair{E::Queued, std::string_view{"queued"}},
      std::pair{E::Running, std::string_view{"running"}},     std::pair{E::Blocked, std::string_view{"blocked"}},
      std::pair{E::Completed, std::string_view{"completed"}}, std::pair{E::Failed, std::string_view{"failed"}}};
};

template <>
struct velk::common::json::Record<velk::daemon::health::SetupInstallProgressSnapshot> {
  using R = velk::daemon::health::SetupInstallProgressSnapshot;
  static constexpr std::string_view name = "SetupInstallProgressSnapshot";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("state", &R::state), optional("step", &R::step),
                      optional("updated_at_unix", &R::updated_at_unix)};
  }
};
