// The hops of a forwarded request: where each goes, the redirects that lead on, and the request
// as Beast sends it.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "tunnel/forwarding/forwarding_client_parts.h"

namespace velk::tunnel::forwarding_parts {

std::optional<Hop> make_hop(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "http") return std::nullopt;
  const auto host_type = parsed->host_type();
  if (host_type != boost::urls::host_type::ipv4 && host_type != boost::urls::host_type::ipv6) return std::nullopt;
  const std::string host_text = host_type == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                           : std::string(parsed->encoded_host());
  beast::error_code ec;
  const auto address = asio::ip::make_address(host_text, ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  const bool has_port = parsed->has_port() && !parsed->port().empty();
  const std::uint16_t port = has_port ? parsed->port_number() : 80;
  if (has_port && port == 0) return std::nullopt;
  Hop hop;
  hop.endpoint = tcp::endpoint(address, port);
  hop.key = address.to_string() + ":" + std::to_string(port);
  hop.authority = std::string(parsed->encoded_host());
  if (has_port) hop.authority += ":" + std::string(parsed->port());
  const std::string_view path = parsed->encoded_path();
  const std::string_view query = parsed->has_query() ? std::string_view(parsed->encoded_query()) : std::string_view();
  if (path.empty()) {
    hop.own_target = "/";
    if (parsed->has_query()) hop.own_target += "?" + std::string(query);
  } else {
    // The path and its query lie side by side in the URL ("?" between them).
    const char* end = parsed->has_query() ? query.data() + query.size() : path.data() + path.size();
    hop.target_in_url = std::string_view(path.data(), static_cast<std::size_t>(end - path.data()));
  }
  return hop;
}

std::optional<std::string> redirect_location(std::string_view url, const http::response_header<>& head) {
  const unsigned status = head.result_int();
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  const auto location = head.find(http::field::location);
  if (location == head.end()) return std::nullopt;
  const auto base = boost::urls::parse_uri(url);
  const auto reference = boost::urls::parse_uri_reference(location->value());
  if (!base || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *reference, resolved)) return std::nullopt;
  resolved.remove_fragment();
  return std::string(resolved.buffer());
}

void redirect_request(Request& req, std::string& method, unsigned status, bool same_authority) {
  if (status == 301 || status == 302 || status == 303) {
    if (method != "GET" && method != "HEAD") {
      method = "GET";
      req.method_string("GET");
    }
    req.body().clear();
    for (const char* name : {"transfer-encoding", "content-encoding", "content-type", "content-length"}) {
      req.erase(name);
    }
  }
  if (!same_authority) {
    for (const char* name : {"authorization", "cookie", "proxy-authorization", "www-authenticate"}) {
      req.erase(name);
    }
  }
}

Request beast_request(LocalRequest& request) {
  Request req;
  req.method_string(request.method);
  req.version(11);
  bool has_accept = false;
  for (auto& [name, value] : request.headers) {
    has_accept = has_accept || beast::iequals(name, "accept");
    req.insert(name, value);
    // Held once, in Beast's fields, from here on.
    value = std::string();
  }
  request.headers = {};
  if (!has_accept) req.insert("accept", "*/*");
  if (request.body) {
    req.content_length(request.body->size());
    req.body() = std::move(*request.body);
    request.body.reset();
  }
  return req;
}

}  // namespace velk::tunnel::forwarding_parts
