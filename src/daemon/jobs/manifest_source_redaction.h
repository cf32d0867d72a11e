#pragma once
// How the support bundle shows a configured update manifest source, which may carry a password
// or a signed query.

#include <string>
#include <string_view>

namespace velk::daemon::jobs {

// A URL ("scheme://...") keeps its scheme, host, port and path; its user information, query and
// fragment, where present, each become "<redacted>". The result, or a local path as it is, then
// goes through common::redact_secret_like_text.
std::string redact_manifest_source(std::string_view source);

}  // namespace velk::daemon::jobs
