#include "daemon/providers/catalog_http.h"

#include <fmt/format.h>

#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/foundation/version.h"
#include "daemon/providers/provider_kinds.h"

namespace velk::daemon::providers {

namespace {

using foundation::fail_message;

constexpr auto kRedirects = foundation::RedirectPolicy::SameHostHttpsUpgrade;

std::string client_error_text(const foundation::HttpError& error) {
  if (error.kind == foundation::HttpError::Kind::RedirectRefused) return "refused a redirect to another origin";
  return error.message;
}

}  // namespace

bool catalog_redirect_allowed(std::string_view from, std::string_view to) {
  return foundation::redirect_allowed(kRedirects, from, to);
}

foundation::Result<std::string> http_get_body(std::string_view url, const HttpHeaders& headers,
                                              std::chrono::nanoseconds timeout) {
  std::vector<foundation::HttpHeader> list{{"Accept", "application/json"}, {"User-Agent", foundation::kUserAgent}};
  for (const auto& [name, value] : headers) list.push_back({name, value});
  auto response = foundation::http_request({
      .url = std::string(url),
      .headers = list,
      .timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout),
      .redirects = kRedirects,
  });
  if (!response) {
    return fail_message(fmt::format("Provider catalog request to {} failed: {}", url, client_error_text(response.error())));
  }
  if (response->head.status >= 400) {
    return fail_message(fmt::format("Provider catalog request to {} returned HTTP {}: {}", url, response->head.status,
                                    foundation::truncate_text(foundation::decode_utf8_lossy(response->body), 160)));
  }
  if (response->body_error) {
    return fail_message(fmt::format("Failed to read provider catalog from {}: {}", url, response->body_error->message));
  }
  return foundation::decode_utf8_lossy(response->body);
}

}  // namespace velk::daemon::providers
