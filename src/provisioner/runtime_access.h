#pragma once
// Group access of the runtime's CLI group to the runtime tree and its ".env".

#include <sys/types.h>

#include <optional>
#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::provisioner {

inline constexpr const char* kCliGroupVariable = "VELK_ONDREL_CLI_GROUP";
inline constexpr const char* kDefaultCliGroup = "velk";

// The group named by VELK_ONDREL_CLI_GROUP (a missing one is an error), else the group "velk"
// when the device has it, else none.
daemon::foundation::Result<std::optional<gid_t>> resolve_cli_access_group_id();

// The group's id, none when the group database has no such group; failures are `Io`.
daemon::foundation::Result<std::optional<gid_t>> lookup_group_id(const std::string& name);

}  // namespace velk::provisioner
