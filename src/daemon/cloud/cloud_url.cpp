#include "daemon/cloud/cloud_url.h"

#include <memory>
#include <optional>

#include <curl/curl.h>

#include "daemon/foundation/percent_encoding.h"

namespace velk::daemon::cloud {

std::string cloud_endpoint_url(std::string_view base, std::string_view path) {
  if (path.starts_with("http://") || path.starts_with("https://")) {
    return std::string(path);
  }
  while (base.ends_with('/')) {
    base.remove_suffix(1);
  }
  std::string url;
  url.reserve(base.size() + path.size());
  url.append(base).append(path);
  return url;
}

std::string encode_path_for_wire(std::string_view path) {
  return foundation::percent_encode(path, [](unsigned char byte) {
    return byte > 0x20 && byte < 0x7f && byte != '?' && byte != '#' && byte != '%';
  });
}

std::string cloud_wire_url(std::string_view base, std::string_view path) {
  if (path.starts_with("http://") || path.starts_with("https://")) {
    return std::string(path);
  }
  return cloud_endpoint_url(base, encode_path_for_wire(path));
}

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  curl_free(value);
  return text;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<Origin> origin_of(std::string_view url_text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string text(url_text);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(url.get(), CURLUPART_HOST, 0);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  Origin origin{ascii_lower(*scheme), ascii_lower(*host), *port};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  return origin;
}

}  // namespace

bool same_origin_redirect_allowed(std::string_view from, std::string_view to) {
  const auto a = origin_of(from);
  const auto b = origin_of(to);
  return a && b && *a == *b;
}

}  // namespace velk::daemon::cloud
