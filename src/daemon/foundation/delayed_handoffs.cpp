#include "daemon/foundation/delayed_handoffs.h"

#include <cstdlib>

#include <fmt/format.h>

#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::foundation {
namespace {

constexpr const char* kDaemonUnit = "velk-ondrel-daemon.service";

// Everything before the unit's command: the unit named after the current second, started 3 s on.
std::vector<std::string> handoff_prefix(std::string_view unit_stem) {
  return {"--unit", fmt::format("{}-{}", unit_stem, now_unix_seconds()), "--collect", "--service-type=oneshot",
          "--on-active", "3s"};
}

}  // namespace

std::vector<std::string> delayed_reboot_handoff_args(const std::string& systemctl) {
  auto args = handoff_prefix("velk-ondrel-reboot-handoff");
  args.insert(args.end(), {systemctl, "reboot"});
  return args;
}

std::vector<std::string> delayed_daemon_restart_handoff_args(const std::string& systemctl) {
  auto args = handoff_prefix("velk-ondrel-daemon-restart-handoff");
  args.insert(args.end(), {systemctl, "restart", kDaemonUnit});
  return args;
}

std::vector<std::string> delayed_runtime_cleanup_handoff_args(const std::filesystem::path& daemon_program,
                                                              const std::string& systemctl,
                                                              const std::filesystem::path& health_history_path,
                                                              const std::filesystem::path& update_status_path,
                                                              const std::filesystem::path& setup_root) {
  auto args = handoff_prefix("velk-ondrel-runtime-cleanup-handoff");
  // The unit starts with systemd's environment, not ours: carry the two paths the cleanup reads.
  for (const char* name : {kGatewayServiceUnitPathVariable, kCliBinPathVariable}) {
    if (const char* value = std::getenv(name)) args.push_back(fmt::format("--setenv={}={}", name, value));
  }
  args.insert(args.end(), {path_text(daemon_program), "--runtime-cleanup-handoff", "--systemctl-bin", systemctl,
                           "--history-path", path_text(health_history_path), "--update-status-path",
                           path_text(update_status_path), "--setup-root", path_text(setup_root)});
  return args;
}

// systemd-run returns once the unit is accepted; the usual child limit only bounds a hung one.
constexpr std::chrono::seconds kHandoffTimeLimit = kDefaultChildTimeLimit;

CommandText schedule_delayed_reboot_handoff(const std::string& systemd_run, const std::string& systemctl) {
  return run_command_blocking(systemd_run, delayed_reboot_handoff_args(systemctl), kHandoffTimeLimit);
}

CommandText schedule_delayed_daemon_restart_handoff(const std::string& systemd_run, const std::string& systemctl) {
  return run_command_blocking(systemd_run, delayed_daemon_restart_handoff_args(systemctl), kHandoffTimeLimit);
}

CommandText schedule_delayed_runtime_cleanup_handoff(const std::string& systemd_run,
                                                     const std::filesystem::path& daemon_program,
                                                     const std::string& systemctl,
                                                     const std::filesystem::path& health_history_path,
                                                     const std::filesystem::path& update_status_path,
                                                     const std::filesystem::path& setup_root) {
  return run_command_blocking(systemd_run,
                              delayed_runtime_cleanup_handoff_args(daemon_program, systemctl, health_history_path,
                                                                   update_status_path, setup_root),
                              kHandoffTimeLimit);
}

}  // namespace velk::daemon::foundation
