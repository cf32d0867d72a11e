#include "testing/raw_http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "testing/raw_socket.h"

namespace velk::testing {

std::optional<std::string> RawHttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::optional<RawHttpReply> raw_http_exchange(std::uint16_t port, std::string_view method, std::string_view target,
                                              std::string_view header_lines) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
  request.append(header_lines);
  if (method == "POST" || method == "PUT") request += "Content-Length: 2\r\n\r\nhi";
  else request += "\r\n";
  std::optional<RawHttpReply> reply;
  std::string raw;
  if (send_all(fd, request) && recv_until(fd, raw, "\r\n\r\n") && raw.starts_with("HTTP/1.1 ") && raw.size() >= 12) {
    reply.emplace();
    const auto end = raw.find("\r\n\r\n");
    reply->status = std::stoi(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    while (line < end) {
      const auto stop = raw.find("\r\n", line);
      const std::string text = raw.substr(line, stop - line);
      const auto colon = text.find(':');
      std::string name = text.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply->headers.emplace_back(std::move(name), std::move(value));
      line = stop + 2;
    }
    // Large bodies go straight into their final buffer.
    if (const auto length = reply->header("content-length")) reply->body.reserve(std::stoull(*length));
    reply->body.append(raw, end + 4);
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        reply->body.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  ::close(fd);
  return reply;
}

bool loopback_port_refuses(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

}  // namespace velk::testing
