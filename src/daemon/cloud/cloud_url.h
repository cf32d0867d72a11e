#pragma once
// Cloud URLs: joining the base URL with a request path, the form a path takes on the wire,
// and the origin rule for redirects.

#include <string>
#include <string_view>

namespace velk::daemon::cloud {

// The path itself when it begins with "http://" or "https://" (exactly these bytes); otherwise
// the base without any trailing "/" followed directly by the path.
std::string cloud_endpoint_url(std::string_view base, std::string_view path);

// An id as one path segment: the bytes a segment carries as they are (ASCII letters, digits,
// "-._~!$&'()*+,;=:@") stay, every other byte becomes "%XX", and "." or ".." becomes "%2E" or
// "%2E%2E", so no id can add, climb or end a segment, or start a query or fragment.
std::string encode_path_segment(std::string_view id);

// Percent-encodes only the bytes a URL path cannot carry as they are: control bytes, space,
// '?', '#', '%' and every non-ASCII byte. For a path that is not signed (the credential exchange
// path of the registration answer).
std::string encode_path_for_wire(std::string_view path);

// The URL put on the wire for a request path: an absolute path is used unchanged, a relative
// one is joined after encode_path_for_wire.
std::string cloud_wire_url(std::string_view base, std::string_view path);

// True when `to` may be followed from `from`: both http or https with the same scheme, host
// and port (so never https to http). Unparsable URLs are never the same origin.
bool same_origin_redirect_allowed(std::string_view from, std::string_view to);

}  // namespace velk::daemon::cloud
