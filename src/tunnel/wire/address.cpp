#include "tunnel/wire/address.h"

#include <charconv>

#include <boost/url/parse.hpp>

#include "daemon/foundation/percent_encoding.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::tunnel {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string url_encode_path_segment(std::string_view text) {
  return daemon::foundation::percent_encode(text, is_unreserved);
}

std::string build_request_path(std::string_view device_id, std::string_view application_id) {
  std::string path(kTunnelPathPrefix);
  path += url_encode_path_segment(device_id);
  path += "/connect?applicationId=";
  path += url_encode_path_segment(application_id);
  return path;
}

TunnelResult<WsUrl> build_ws_url(std::string_view base_url, std::string_view device_id,
                                 std::string_view application_id) {
  std::string_view base = daemon::foundation::trim_whitespace(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string text;
  bool secure = false;
  if (base.starts_with("https://")) {
    text = "wss://" + std::string(base.substr(8));
    secure = true;
  } else if (base.starts_with("http://")) {
    text = "ws://" + std::string(base.substr(7));
  } else {
    return std::unexpected(
        TunnelError::config("cloud_api_base_url must start with http(s)://, got " + std::string(base)));
  }
  text += build_request_path(device_id, application_id);

  auto invalid = [&](std::string_view why) {
    return std::unexpected(TunnelError::config("invalid ws url " + text + ": " + std::string(why)));
  };
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return invalid(parsed.error().message());
  const auto& url = *parsed;
  if (url.encoded_host().empty()) return invalid("empty host");
  WsUrl out;
  out.secure = secure;
  out.port = secure ? 443 : 80;
  if (url.has_port() && !url.port().empty()) {
    const std::string_view digits = url.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) {
      return invalid("invalid port number");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  const auto host_type = url.host_type();
  out.host_is_ip = host_type == boost::urls::host_type::ipv4 || host_type == boost::urls::host_type::ipv6;
  out.host = host_type == boost::urls::host_type::ipv6 ? std::string(url.host_address()) : std::string(url.host());
  out.host_header = std::string(url.encoded_host());
  if (url.has_port() && !url.port().empty()) out.host_header += ":" + std::string(url.port());
  out.target = std::string(url.encoded_path());
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  out.text = std::move(text);
  return out;
}

TunnelResult<std::string> header_value(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return std::unexpected(TunnelError::handshake("invalid signature header value: failed to parse header value"));
    }
  }
  return std::string(text);
}

}  // namespace velk::tunnel
