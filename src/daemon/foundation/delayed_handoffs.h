#pragma once
// Jobs that would end the daemon or the device before the job pass can report them (a reboot,
// a daemon restart, the runtime cleanup) are handed to systemd as transient units that start
// 3 seconds later. Each call runs `systemd-run` once and returns as soon as systemd accepted it.

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/foundation/command_runner.h"

namespace velk::daemon::foundation {

// Where the cleanup reads the gateway unit file and the agent CLI; the handoff forwards them
// to the transient unit, which does not inherit the daemon's environment.
inline constexpr const char* kGatewayServiceUnitPathVariable = "VELK_ONDREL_GATEWAY_SERVICE_UNIT_PATH";
inline constexpr const char* kCliBinPathVariable = "VELK_ONDREL_CLI_BIN_PATH";

// Each returns the `systemd-run` result unchanged (run_command_blocking): the trimmed output,
// or the failure text ("unable to run ...", the trimmed error output, "... exited with status ...").

// "systemd-run --unit velk-ondrel-reboot-handoff-{now} --collect --service-type=oneshot
//  --on-active 3s {systemctl} reboot"
CommandText schedule_delayed_reboot_handoff(const std::string& systemd_run, const std::string& systemctl);

// As the reboot, with "velk-ondrel-daemon-restart-handoff-{now}" and
// "{systemctl} restart velk-ondrel-daemon.service".
CommandText schedule_delayed_daemon_restart_handoff(const std::string& systemd_run, const std::string& systemctl);

// "velk-ondrel-runtime-cleanup-handoff-{now}", then "--setenv=NAME=value" for each of the two
// variables above set for this process (also when empty), then "{daemon} --runtime-cleanup-handoff
// --systemctl-bin {systemctl} --history-path {history} --update-status-path {status}
// --setup-root {root}". Paths go in as text, invalid UTF-8 replaced.
CommandText schedule_delayed_runtime_cleanup_handoff(const std::string& systemd_run,
                                                     const std::filesystem::path& daemon_program,
                                                     const std::string& systemctl,
                                                     const std::filesystem::path& health_history_path,
                                                     const std::filesystem::path& update_status_path,
                                                     const std::filesystem::path& setup_root);

// The argument lists themselves (after the program), for the calls above.
std::vector<std::string> delayed_reboot_handoff_args(const std::string& systemctl);
std::vector<std::string> delayed_daemon_restart_handoff_args(const std::string& systemctl);
std::vector<std::string> delayed_runtime_cleanup_handoff_args(const std::filesystem::path& daemon_program,
                                                              const std::string& systemctl,
                                                              const std::filesystem::path& health_history_path,
                                                              const std::filesystem::path& update_status_path,
                                                              const std::filesystem::path& setup_root);

}  // namespace velk::daemon::foundation
