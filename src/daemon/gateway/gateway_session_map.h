#pragma once
// Which agent session serves each cloud chat session on the command-line road. Kept in a JSON
// file at a fixed path (it does not follow the data root); only the gateway-turn task writes it,
// one turn at a time, so it takes no lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::gateway {

inline constexpr std::string_view kGatewaySessionMapPath = "/var/lib/velk-ondrel/runtime/gateway-session-map.json";
// The map never loses entries, but a file past this size is not a map this daemon wrote.
inline constexpr std::size_t kMaxGatewaySessionMapBytes = 16 * 1024 * 1024;

struct OndrelSessionInfo {
  std::string ondrel_session_id;
  std::string title;      // the cloud session id again
  std::string last_used;  // UTC text of the entry's last update
  bool bootstrapped_to_api = false;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const OndrelSessionInfo&) const = default;
};

// The one version this build reads and writes; a file of another is a later build's, kept as it is.
inline constexpr std::uint16_t kGatewaySessionMapVersion = 1;

struct GatewaySessionMap {
  std::uint16_t version = kGatewaySessionMapVersion;
  std::map<std::string, OndrelSessionInfo> sessions;  // by cloud session id
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const GatewaySessionMap&) const = default;
};

// kGatewaySessionMapPath below the system root.
std::filesystem::path gateway_session_map_path();

// The entry that maps `cloud_session_id` to `ondrel_session_id` now (both as given).
OndrelSessionInfo gateway_session_entry(std::string_view cloud_session_id, std::string_view ondrel_session_id);

// A missing (unreadable metadata) file is a new empty map; a file that cannot be read is Io, one
// that does not parse is Json. A file of a later version is kept as it is (its updates are held in
// memory) and read as far as this build can: a map it cannot read is an empty one.
foundation::Result<GatewaySessionMap> load_gateway_session_map();

// Pretty JSON without a final line feed, mode 0640, through a "json.tmp" file and a rename; the
// folder is created when missing.
foundation::Status save_gateway_session_map(const GatewaySessionMap& map);

// Loads the map, points the cloud session at the agent session and saves it. Blank ids change
// nothing; a load or save failure is returned and nothing is logged. An entry that still names the
// same agent session keeps the keys a later build wrote in it.
foundation::Status update_gateway_session_mapping(std::string_view cloud_session_id,
                                                  std::string_view ondrel_session_id);

}  // namespace velk::daemon::gateway

template <>
struct velk::common::json::Record<velk::daemon::gateway::OndrelSessionInfo> {
  using R = velk::daemon::gateway::OndrelSessionInfo;
  static constexpr std::string_view name = "OndrelSessionInfo";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("ondrel_session_id", &R::ondrel_session_id), required("title", &R::title),
                      required("last_used", &R::last_used),
                      defaulted("bootstrapped_to_api", &R::bootstrapped_to_api)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::gateway::GatewaySessionMap> {
  using R = velk::daemon::gateway::GatewaySessionMap;
  static constexpr std::string_view name = "GatewaySessionMap";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("version", &R::version), defaulted("sessions", &R::sessions)};
  }
};
