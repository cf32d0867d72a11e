#include "daemon/foundation/http_client.h"

#include <algorithm>
#include <charconv>

#include <curl/curl.h>
#include <fmt/format.h>

#include "daemon/foundation/http_transfer.h"
#include "daemon/foundation/large_allocations.h"
#include "daemon/foundation/text.h"

namespace velk::daemon::foundation {
namespace {

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> url_text(CURLU* url) {
  char* value = nullptr;
  if (curl_url_get(url, CURLUPART_URL, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// A Location value, absolute or relative, as an absolute URL.
std::optional<std::string> resolve_url(const std::string& base, std::string_view reference) {
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_text(url.get());
}

struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlOrigin> origin_of(std::string_view url_text) {
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(url_text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    std::ranges::transform(text, text.begin(), [](char c) { return ascii_lower(c); });
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  return UrlOrigin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// libcurl sends header lines as given: a line break would start headers of its own, and a NUL
// would cut the value short.
bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<HttpError> refused_header(std::span<const HttpHeader> headers) {
  for (const auto& h : headers) {
    if (has_line_break_or_nul(h.name)) {
      return HttpError{HttpError::Kind::Refused, "a header name holds a control character"};
    }
    if (has_line_break_or_nul(h.value)) {
      return HttpError{HttpError::Kind::Refused, fmt::format("the {} header holds a control character", h.name)};
    }
  }
  return std::nullopt;
}

}  // namespace

bool redirect_allowed(RedirectPolicy policy, std::string_view from, std::string_view to) {
  if (policy == RedirectPolicy::None) return false;
  const auto a = origin_of(from);
  const auto b = origin_of(to);
  if (!a || !b || a->host != b->host) return false;
  if (a->scheme == b->scheme) return a->port == b->port;
  return policy == RedirectPolicy::SameHostHttpsUpgrade && a->scheme == "http";
}

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

const HttpHead& HttpStream::head() const { return transfer_->head; }

HttpResult<std::size_t> HttpStream::read_some(std::string& into) {
  Transfer& t = *transfer_;
  auto n = t.await_pending();
  if (!n || *n == 0) return n;
  if (into.empty()) {
    into.swap(t.pending);
  } else {
    into.append(t.pending);
  }
  t.pending.clear();
  return n;
}

HttpResult<std::size_t> HttpStream::read_some(std::span<char> into) {
  Transfer& t = *transfer_;
  if (into.empty()) return 0;
  auto available = t.await_pending();
  if (!available || *available == 0) return available;
  const std::size_t n = std::min(into.size(), *available);
  std::copy_n(t.pending.data(), n, into.data());
  t.pending.erase(0, n);
  return n;
}

HttpResult<std::string> HttpStream::read_all() {
  std::string body;
  if (auto read = read_all(body); !read) return std::unexpected(std::move(read.error()));
  return body;
}

HttpResult<void> HttpStream::read_all(std::string& body) {
  body.clear();
  // The stated length (within the cap) sizes the text once, rather than doubling it up to size.
  if (const auto length = head().field("Content-Length")) {
    std::uint64_t stated = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), stated);
    if (error == std::errc() && end == length->data() + length->size()) {
      reserve_transfer_room(body, static_cast<std::size_t>(std::min<std::uint64_t>(stated, transfer_->cap)));
    }
  }
  // What came with the head, then the rest straight from libcurl, without a stop in between.
  Transfer& t = *transfer_;
  body.append(t.pending);
  t.pending.clear();
  t.sink = &body;
  struct Unhook {
    Transfer& t;
    ~Unhook() { t.sink = nullptr; }
  } unhook{t};
  for (;;) {
    auto n = read_some(body);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
  }
}

namespace {

// Sends the request and follows redirects up to the head of the final answer.
std::optional<HttpError> run_to_final_head(HttpStream::Transfer& t, const HttpRequest& request) {
  for (int redirects = 0;; ++redirects) {
    if (auto error = t.start_hop()) return error;
    t.run_until([&] { return t.head_done; });
    if (!t.head_done) return t.failure.value_or(HttpError{HttpError::Kind::Transport, "the answer had no head"});
    const auto location = t.head.field("Location");
    auto target = location ? resolve_url(t.url, *location) : std::nullopt;
    if (request.redirects == RedirectPolicy::None || !is_redirect(t.head.status) || !target) return std::nullopt;
    if (redirects == kMaxHttpRedirects) {
      return HttpError{HttpError::Kind::TooManyRedirects,
                       fmt::format("too many redirects (more than {})", kMaxHttpRedirects)};
    }
    if (!redirect_allowed(request.redirects, t.url, *target)) {
      return HttpError{HttpError::Kind::RedirectRefused, "redirect to another origin refused"};
    }
    t.follow(std::move(*target));
  }
}

}  // namespace

HttpResult<HttpStream> open_http_stream(const HttpRequest& request) {
  if (auto refused = refused_header(request.headers)) return std::unexpected(std::move(*refused));
  auto t = std::make_unique<HttpStream::Transfer>(request, !request.borrow_body);
  if (auto error = run_to_final_head(*t, request)) return std::unexpected(std::move(*error));
  return HttpStream(std::move(t));
}

HttpResult<HttpResponse> http_request(const HttpRequest& request) {
  if (auto refused = refused_header(request.headers)) return std::unexpected(std::move(*refused));
  // The transfer ends within this call, so the body is sent from where the caller holds it.
  auto t = std::make_unique<HttpStream::Transfer>(request, false);
  if (auto error = run_to_final_head(*t, request)) return std::unexpected(std::move(*error));
  HttpStream stream(std::move(t));
  HttpResponse response{stream.head(), {}, std::nullopt};
  auto body = stream.read_all();
  if (body) {
    response.body = std::move(*body);
  } else {
    response.body_error = std::move(body.error());
  }
  return response;
}

}  // namespace velk::daemon::foundation
