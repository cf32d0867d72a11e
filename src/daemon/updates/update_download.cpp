#include "daemon/updates/update_download.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "daemon/foundation/http_client.h"
#include "daemon/foundation/version.h"

namespace velk::daemon::updates {

namespace http = foundation;

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;

DownloadError body_error(const http::HttpError& error) {
  return {error.kind == http::HttpError::Kind::TooLarge ? DownloadError::Stage::TooLarge : DownloadError::Stage::Reading,
          error.message};
}

// Opens the GET and checks its status; the stream is read by the caller. An artifact is
// `large` (megabytes on their way), a manifest is not.
std::expected<http::HttpStream, DownloadError> open_download(const std::string& url, std::string_view accept,
                                                             std::chrono::milliseconds timeout, std::uint64_t cap,
                                                             bool large) {
  const std::array headers{http::HttpHeader{"User-Agent", foundation::kUserAgent}, http::HttpHeader{"Accept", accept}};
  http::HttpRequest request;
  request.url = url;
  request.headers = std::span(headers).first(accept.empty() ? 1 : 2);
  request.timeout = timeout;
  request.connect_limit = http::kDefaultHttpConnectLimit;
  request.answer_cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
  request.large_answer = large;
  request.redirects = http::RedirectPolicy::SameOrigin;
  auto stream = http::open_http_stream(request);
  if (!stream) return std::unexpected(DownloadError{DownloadError::Stage::Fetching, std::move(stream.error().message)});
  if (stream->status() >= 400) {
    return std::unexpected(DownloadError{DownloadError::Stage::Fetching,
                                         fmt::format("HTTP status {} for url ({})", stream->status(), stream->head().url)});
  }
  return std::move(*stream);
}

}  // namespace

std::string download_cap_text(std::uint64_t cap) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  if (cap > 0 && cap % kGiB == 0) return fmt::format("{} GiB", cap / kGiB);
  if (cap > 0 && cap % kMiB == 0) return fmt::format("{} MiB", cap / kMiB);
  return fmt::format("{} bytes", cap);
}

std::expected<std::string, DownloadError> download_update_file(const std::string& url, std::string_view accept,
                                                               std::chrono::milliseconds timeout, std::uint64_t cap) {
  auto stream = open_download(url, accept, timeout, cap, false);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto body = stream->read_all();
  if (!body) return std::unexpected(body_error(body.error()));
  return std::move(*body);
}

std::expected<void, DownloadError> stream_update_file(const std::string& url, std::string_view accept,
                                                      std::chrono::milliseconds timeout, std::uint64_t cap,
                                                      const DownloadSink& sink) {
  auto stream = open_download(url, accept, timeout, cap, true);
  if (!stream) return std::unexpected(std::move(stream.error()));
  std::vector<char> piece(kPieceBytes);
  for (;;) {
    auto n = stream->read_some(std::span<char>(piece));
    if (!n) return std::unexpected(body_error(n.error()));
    if (*n == 0) return {};
    if (auto taken = sink(std::span<const char>(piece.data(), *n)); !taken) {
      return std::unexpected(DownloadError{DownloadError::Stage::Reading, taken.error().to_string()});
    }
  }
}

}  // namespace velk::daemon::updates
