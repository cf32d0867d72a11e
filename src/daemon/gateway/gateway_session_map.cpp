#include "daemon/gateway/gateway_session_map.h"

#include <exception>

#include "common/file_reader.h"
#include "common/utf8.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/state_file_reading.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::gateway {

namespace {

using foundation::DaemonError;
using foundation::fail;

}  // namespace

std::filesystem::path gateway_session_map_path() { return foundation::system_path(kGatewaySessionMapPath); }

OndrelSessionInfo gateway_session_entry(std::string_view cloud_session_id, std::string_view ondrel_session_id) {
  return OndrelSessionInfo{std::string(ondrel_session_id), std::string(cloud_session_id),
                           foundation::utc_iso_from_unix_seconds(foundation::now_unix_seconds()), false, {}};
}

foundation::Result<GatewaySessionMap> load_gateway_session_map() {
  const auto path = gateway_session_map_path();
  auto text = foundation::read_state_text_if_present(path, {.limit = kMaxGatewaySessionMapBytes});
  if (!text) return fail(DaemonError::io_text(std::move(text.error().text)));
  if (!*text) return GatewaySessionMap{};
  const bool later = foundation::kept_for_its_version(path, **text, {kGatewaySessionMapVersion});
  auto map = common::json::parse_record<GatewaySessionMap>(**text);
  if (!map) {
    if (later) return GatewaySessionMap{};
    return fail(DaemonError::json(map.error().text));
  }
  map->version = kGatewaySessionMapVersion;
  return std::move(*map);
}

foundation::Status save_gateway_session_map(const GatewaySessionMap& map) {
  std::string text;
  try {
    text = common::json::to_pretty(map);
  } catch (const std::exception& error) {
    return fail(DaemonError::json(error.what()));
  }
  const auto path = gateway_session_map_path();
  auto written = foundation::write_state_file(path, std::move(text), [path](std::string_view bytes) {
    return foundation::write_file_atomically(path, bytes, foundation::with_extension(path, "json.tmp"), 0640);
  });
  if (!written) return fail(std::move(written.error()));
  return {};
}

foundation::Status update_gateway_session_mapping(std::string_view cloud_session_id,
                                                  std::string_view ondrel_session_id) {
  if (foundation::trim_whitespace(cloud_session_id).empty() || foundation::trim_whitespace(ondrel_session_id).empty()) {
    return {};
  }
  auto map = load_gateway_session_map();
  if (!map) return fail(map.error());
  OndrelSessionInfo entry = gateway_session_entry(cloud_session_id, ondrel_session_id);
  if (const auto it = map->sessions.find(std::string(cloud_session_id));
      it != map->sessions.end() && it->second.ondrel_session_id == entry.ondrel_session_id) {
    entry.kept = std::move(it->second.kept);
  }
  map->sessions.insert_or_assign(std::string(cloud_session_id), std::move(entry));
  if (auto saved = save_gateway_session_map(*map); !saved) return saved;
  foundation::log::info("Updated gateway session mapping to active Ondrel session",
                        {{"cloud_session_id", std::string(cloud_session_id)},
                         {"ondrel_session_id", std::string(ondrel_session_id)}});
  return {};
}

}  // namespace velk::daemon::gateway
