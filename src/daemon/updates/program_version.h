#pragma once
// Asking an installed program for its version: "{program} --version", bounded in time, since a
// program that never exits would otherwise hold the job thread for good.

#include <chrono>
#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::updates {

inline constexpr std::chrono::seconds kVersionQueryTimeLimit{30};

// Success (exit code 0): stdout, else stderr, else "ok", trimmed. Failure: "unable to run
// {program}: {os error}", the stderr of a non-zero exit, else "{program} exited with status
// {status}", or "{program} --version did not exit within {limit}" (its process group killed).
foundation::Result<std::string> query_program_version(const std::string& program,
                                                      std::chrono::milliseconds time_limit = kVersionQueryTimeLimit);

}  // namespace velk::daemon::updates
