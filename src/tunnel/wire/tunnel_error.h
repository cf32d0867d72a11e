#pragma once
// The error of every fallible operation of the tunnel library. Its display text is all there is
// to it: callers show it and the reconnect supervisor searches it for authentication failures.

#include <expected>
#include <string>

namespace velk::tunnel {

class TunnelError {
 public:
  enum class Kind { Config, Handshake, Proxy };

  static TunnelError config(std::string detail) { return {Kind::Config, std::move(detail)}; }
  static TunnelError handshake(std::string detail) { return {Kind::Handshake, std::move(detail)}; }
  static TunnelError proxy(std::string detail) { return {Kind::Proxy, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "tunnel configuration error: {}", "tunnel handshake failed: {}" or "tunnel proxy error: {}".
  std::string to_string() const;

 private:
  TunnelError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using TunnelResult = std::expected<T, TunnelError>;

}  // namespace velk::tunnel
