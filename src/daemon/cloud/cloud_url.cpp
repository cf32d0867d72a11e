#include "daemon/cloud/cloud_url.h"

#include "daemon/foundation/http_client.h"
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

std::string encode_path_segment(std::string_view id) {
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return foundation::percent_encode(id, [](unsigned char byte) {
    const bool alphanumeric =
        (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    return alphanumeric ||
           std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(byte)) != std::string_view::npos;
  });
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

bool same_origin_redirect_allowed(std::string_view from, std::string_view to) {
  return foundation::redirect_allowed(foundation::RedirectPolicy::SameOrigin, from, to);
}

}  // namespace velk::daemon::cloud
