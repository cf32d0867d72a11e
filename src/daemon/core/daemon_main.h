#pragma once
// The daemon's entry: configuration, logging and exactly one mode.

#include <expected>
#include <span>
#include <string>

#include "daemon/core/cli_args.h"
#include "daemon/core/daemon_config.h"
#include "daemon/core/subsystems.h"
#include "daemon/core/task_executor.h"
#include "daemon/core/top_level_error.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/service_notify.h"

namespace velk::daemon::core {

// The log-filter variables: "warn", "velk_daemon=debug", "info,velk_tunnel=warn". RUST_LOG is
// read too, since existing unit files set it; VELK_LOG wins when both are set.
inline constexpr const char* kLogFilterVariable = "VELK_LOG";
inline constexpr const char* kFallbackLogFilterVariable = "RUST_LOG";

// Installs the process-wide log subscriber with the filter from VELK_LOG, else RUST_LOG (unset or
// unparsable: info). Throws std::runtime_error("Unable to install global subscriber") on a second call.
void init_logging();

// The first line of "--version": "velk-daemon {version}".
std::string version_line();

// The main body after logging is up: options, configuration, then the one mode the flags select.
// The work loop never returns; it tells `notifier`'s service manager how its ticks go.
std::expected<void, TopLevelError> run_daemon(std::span<const std::string> args, const EnvLookup& env,
                                              const Subsystems& subsystems, TaskExecutor& executor,
                                              foundation::Clock& clock,
                                              const foundation::ServiceNotifier& notifier = {});

// The single pass: one health record, one sync, and one job when the sync reports queued jobs.
std::expected<void, TopLevelError> run_single_pass(const foundation::RuntimeDaemonConfig& config,
                                                   const Subsystems& subsystems, TaskExecutor& executor);

// The whole process: returns its exit status.
int daemon_main(int argc, char** argv);

}  // namespace velk::daemon::core
