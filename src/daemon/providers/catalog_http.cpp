#include "daemon/providers/catalog_http.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/foundation/version.h"
#include "daemon/providers/provider_kinds.h"

namespace velk::daemon::providers {

namespace {

using foundation::fail_message;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() { static CurlGlobal once; }

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Origin> parse_origin(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{ascii_lower(*scheme), ascii_lower(*host), *port};
}

// libcurl sends header lines as given: a line break in a value (a key from the cloud) would start
// headers of its own, and a NUL would cut the value short.
bool has_control_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
  std::string body;
  bool over_limit = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->body.size() + bytes > kMaxCatalogBodyBytes) {
    transfer->over_limit = true;
    return 0;  // aborts the transfer
  }
  transfer->body.append(data, bytes);
  return bytes;
}

struct Hop {
  std::optional<std::string> transport_error;  // no status line was received
  long status = 0;
  std::optional<std::string> read_error;  // a status came, the body did not
  std::string body;
  std::string redirect_url;
};

Hop get_once(const std::string& url, curl_slist* header_list, std::chrono::milliseconds time_left) {
  Hop hop;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    hop.transport_error = "unable to create an HTTP client";
    return hop;
  }
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, time_left.count())));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  const std::string error_text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  if (code != CURLE_OK && hop.status == 0) {
    hop.transport_error = error_text;
    return hop;
  }
  if (code != CURLE_OK) {
    hop.read_error = transfer.over_limit
                         ? fmt::format("response body exceeds {} bytes", kMaxCatalogBodyBytes)
                         : error_text;
  } else {
    hop.body = foundation::decode_utf8_lossy(transfer.body);
  }
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    hop.redirect_url = location;
  }
  return hop;
}

}  // namespace

bool catalog_redirect_allowed(std::string_view from, std::string_view to) {
  const auto a = parse_origin(from);
  const auto b = parse_origin(to);
  if (!a || !b) return false;
  if (b->scheme != "http" && b->scheme != "https") return false;
  if (a->host != b->host) return false;
  if (a->scheme == b->scheme) return a->port == b->port;
  return a->scheme == "http" && b->scheme == "https";
}

foundation::Result<std::string> http_get_body(std::string_view url, const HttpHeaders& headers,
                                              std::chrono::nanoseconds timeout) {
  ensure_curl_global();
  const std::string original(url);
  for (const auto& [name, value] : headers) {
    if (has_control_break(name) || has_control_break(value)) {
      return fail_message(fmt::format("Provider catalog request to {} failed: the {} header holds a control character",
                                      original, name));
    }
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr, &curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  };
  add_header("Accept: application/json");
  add_header("User-Agent: " + std::string(foundation::kUserAgent));
  for (const auto& [name, value] : headers) add_header(name + ": " + value);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string current = original;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return fail_message(fmt::format("Provider catalog request to {} failed: operation timed out", original));
    }
    Hop hop = get_once(current, header_list.get(), left);
    if (hop.transport_error) {
      return fail_message(fmt::format("Provider catalog request to {} failed: {}", original, *hop.transport_error));
    }
    if (is_redirect_status(hop.status) && !hop.redirect_url.empty()) {
      if (redirects >= kMaxCatalogRedirects) {
        return fail_message(fmt::format("Provider catalog request to {} failed: too many redirects (more than {})",
                                        original, kMaxCatalogRedirects));
      }
      if (!catalog_redirect_allowed(current, hop.redirect_url)) {
        return fail_message(fmt::format(
            "Provider catalog request to {} failed: refused a redirect to another origin", original));
      }
      current = hop.redirect_url;
      continue;
    }
    if (hop.status >= 400) {
      const std::string body = hop.read_error ? std::string() : hop.body;
      return fail_message(fmt::format("Provider catalog request to {} returned HTTP {}: {}", original, hop.status,
                                      foundation::truncate_text(body, 160)));
    }
    if (hop.read_error) {
      return fail_message(fmt::format("Failed to read provider catalog from {}: {}", original, *hop.read_error));
    }
    return std::move(hop.body);
  }
}

}  // namespace velk::daemon::providers
