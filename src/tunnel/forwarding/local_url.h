#pragma once
// The URL of a forwarded request on the application's local server: "http://127.0.0.1:{port}"
// with the request's path and query set the way the WHATWG URL Standard's setters do.

#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::tunnel {

// The path as a URL path of an "http" URL: split at "/" and "\", "." and ".." segments (and their
// "%2e" spellings) resolved, characters outside the path set percent-encoded ("?" and "#" too);
// ASCII tab and line breaks are dropped. The input starts with "/".
std::string whatwg_http_path(std::string_view path);

// The query of an "http" URL: characters outside the special-query set percent-encoded, ASCII tab
// and line breaks dropped.
std::string whatwg_http_query(std::string_view query);

// "http://127.0.0.1:{port}" + the path ("/" put in front when it does not start with one) + "?"
// and the query when the query text is not empty, every leading "?" removed first. The error is
// for a base that does not parse, which a port number never gives.
daemon::foundation::Result<std::string> build_local_url(std::uint16_t port, std::string_view path,
                                                        std::string_view query);

}  // namespace velk::tunnel
