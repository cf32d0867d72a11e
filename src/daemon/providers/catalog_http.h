#pragma once
// The catalog refresh's one HTTP call: a blocking GET through the daemon's client. The requests
// carry API keys in headers, so redirects are followed only to the same origin, or from http to
// https on the same host.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/http_client.h"

namespace velk::daemon::providers {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxCatalogBodyBytes = foundation::kDefaultHttpAnswerCap;

// Sends "Accept: application/json" and "User-Agent: velk-daemon/{version}", then `headers` in order.
// The whole exchange, redirects included, is bounded by `timeout`; each connection attempt by
// 30 seconds too. Only http and https. A header holding CR, LF or NUL fails before anything is
// sent. Returns the body of a final status below 400.
foundation::Result<std::string> http_get_body(std::string_view url, const HttpHeaders& headers,
                                              std::chrono::nanoseconds timeout);

// Whether a redirect from `from` to `to` may carry the request's headers along.
bool catalog_redirect_allowed(std::string_view from, std::string_view to);

}  // namespace velk::daemon::providers
