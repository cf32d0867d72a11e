#pragma once
// The debug form of errors that log events carry in their "error" field: the variant's name
// with its content in parentheses, texts that are free-form quoted and escaped, e.g.
// Message("cloud said \"no\""), Io(No such file or directory (os error 2)),
// Device(Json(missing field `wifi` at line 9 column 1)).

#include <string>

#include "common/device_error.h"
#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

std::string debug_form(const common::DeviceError& error);
std::string debug_form(const DaemonError& error);

}  // namespace velk::daemon::foundation
