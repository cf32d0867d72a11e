#include "daemon/updates/update_download.h"

#include <array>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "daemon/foundation/http_client.h"

namespace velk::daemon::updates {

std::expected<std::string, DownloadError> download_update_file(const std::string& url, std::string_view accept,
                                                               std::chrono::milliseconds timeout) {
  namespace http = foundation;
  const std::array headers{http::HttpHeader{"User-Agent", kUpdateUserAgent}, http::HttpHeader{"Accept", accept}};
  http::HttpRequest request;
  request.url = url;
  request.headers = std::span(headers).first(accept.empty() ? 1 : 2);
  request.timeout = timeout;
  request.connect_limit = http::kDefaultHttpConnectLimit;
  request.answer_cap = std::numeric_limits<std::size_t>::max();
  request.redirects = http::RedirectPolicy::SameOrigin;
  auto answer = http::http_request(request);
  if (!answer) return std::unexpected(DownloadError{DownloadError::Stage::Fetching, std::move(answer.error().message)});
  if (answer->head.status >= 400) {
    return std::unexpected(DownloadError{DownloadError::Stage::Fetching,
                                         fmt::format("HTTP status {} for url ({})", answer->head.status, answer->head.url)});
  }
  if (answer->body_error) return std::unexpected(DownloadError{DownloadError::Stage::Reading, std::move(answer->body_error->message)});
  return std::move(answer->body);
}

}  // namespace velk::daemon::updates
