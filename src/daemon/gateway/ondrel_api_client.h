#pragma once
// The daemon's client of the agent runtime's local run API: where the server listens and which
// bearer key to present (read from the environment at every call), and the four requests of a
// run. Each request is one fresh connection with its own overall deadline, no proxy and no
// redirects. The bearer key appears in no log event and no error text.

#include <string>
#include <string_view>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/http_client.h"
#include "daemon/gateway/api_run_timings.h"

namespace velk::daemon::gateway {

inline constexpr std::string_view kOndrelApiDefaultUrl = "http://127.0.0.1";
inline constexpr std::uint16_t kOndrelApiDefaultPort = 8642;

struct OndrelApiServer {
  std::string base_url;    // scheme, host and port, no trailing "/"
  std::string bearer_key;  // never logged
};

// ONDREL_API_SERVER_URL (as set, also when empty; unset or not UTF-8: "http://127.0.0.1") with
// its trailing "/" removed, ":" and ONDREL_API_SERVER_PORT (an unsigned 16-bit decimal with an
// optional "+"; otherwise 8642); the key of provisioner::ondrel_api_server_key().
OndrelApiServer resolve_ondrel_api_server();

// A run id as one path segment: every byte but ASCII letters, digits, "-", ".", "_" and "~" as
// "%XX", and "." or ".." written out as "%2E" so no id names another endpoint.
std::string ondrel_run_path_segment(std::string_view run_id);

// POST "/v1/runs" with the compact body; the answer's string "run_id", unchanged.
foundation::Result<std::string> start_ondrel_run(const OndrelApiServer& server, const common::json::Value& body,
                                                 const ApiRunTimings& timings = {});

// GET "/v1/runs/{run_id}/events", returned once the head has arrived; its body is the event
// stream, readable until `timings.stream_limit` after the request. Dropping it closes it.
foundation::Result<foundation::HttpStream> subscribe_ondrel_run_events(const OndrelApiServer& server,
                                                                       std::string_view run_id,
                                                                       const ApiRunTimings& timings = {});

// POST "/v1/runs/{run_id}/approval" with {"choice": choice}; any status below 400 is success.
foundation::Status post_ondrel_run_approval(const OndrelApiServer& server, std::string_view run_id,
                                            std::string_view choice, const ApiRunTimings& timings = {});

// POST "/v1/runs/{run_id}/stop" with {}; any status below 400 is success.
foundation::Status stop_ondrel_run(const OndrelApiServer& server, std::string_view run_id,
                                   const ApiRunTimings& timings = {});

}  // namespace velk::daemon::gateway
