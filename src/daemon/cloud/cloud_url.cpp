#include "daemon/cloud/cloud_url.h"

#include "daemon/foundation/http_client.h"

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
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = byte > 0x20 && byte < 0x7f && c != '?' && c != '#' && c != '%';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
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
