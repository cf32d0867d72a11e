#pragma once
// Finding or creating the agent session that continues a cloud chat session on the command-line
// road, the gateway-wide fallback session, and the one-call session creation of the remote jobs.
// Everything here blocks its thread while the agent CLI runs.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::gateway {

inline constexpr std::string_view kGatewayCurrentSessionPath =
    "/var/lib/velk-ondrel/runtime/gateway-current-session.txt";
// Bound on each "sessions list", "-z" and "sessions rename" run: a hung CLI would otherwise hold
// the single gateway-turn slot for the life of the process.
inline constexpr std::chrono::seconds kOndrelSessionCommandTimeLimit{30};
inline constexpr std::chrono::seconds kCloudSessionCreationTimeout{30};

// The mapped agent session of the cloud session; when there is none, the listed session whose
// line names the cloud session id, else a new one ("-z", then the latest listing, then a rename to
// the cloud session id). A found or created session is saved in the gateway session map.
foundation::Result<std::string> resolve_or_create_ondrel_session(
    std::string_view cloud_session_id, const std::filesystem::path& cli_path,
    std::chrono::seconds command_limit = kOndrelSessionCommandTimeLimit);

// The id in "gateway-current-session.txt", else a new session ("-z" in the daemon's own folder,
// then the latest listing) written there.
foundation::Result<std::string> get_or_create_gateway_ondrel_session(
    const std::filesystem::path& cli_path, std::chrono::seconds command_limit = kOndrelSessionCommandTimeLimit);

// A chat turn "Session init" in a new session (30 seconds); the id the CLI reported.
foundation::Result<std::string> create_ondrel_session_for_cloud(const std::filesystem::path& cli_path);

// The first id of "sessions list --source cli --limit 20" (the newest CLI session), if any.
foundation::Result<std::optional<std::string>> latest_ondrel_session_id(
    const std::filesystem::path& cli_path, std::chrono::seconds command_limit = kOndrelSessionCommandTimeLimit);

// The agent session id on the first line of a "sessions list" listing that names the cloud
// session id (ASCII letters compared without case) and holds an id; none when no such line has one.
std::optional<std::string> session_id_on_line_naming(std::string_view listing, std::string_view cloud_session_id);

// The first agent session id (8 digits, "_", 6 digits, "_", 6 lower-case hex digits) in the text
// once every ASCII white-space byte is removed, so that line breaks and table padding do not hide it.
std::optional<std::string> first_session_id_in_output(std::string_view text);

}  // namespace velk::daemon::gateway
