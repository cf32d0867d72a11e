#pragma once
// The folder in which agent CLI commands run.

#include <filesystem>
#include <optional>

namespace velk::daemon::providers {

inline constexpr const char* kOndrelChatWorkdirVariable = "VELK_ONDREL_CHAT_WORKDIR";
inline constexpr const char* kDefaultOndrelChatWorkdir = "/var/lib/velk-ondrel/setup/runtime/ondrel/ondrel-agent";

// VELK_ONDREL_CHAT_WORKDIR trimmed when it names an existing folder; else the default agent
// folder (below the system root) when it exists; else none (the caller keeps its own working
// directory).
std::optional<std::filesystem::path> resolve_ondrel_chat_workdir();

}  // namespace velk::daemon::providers
