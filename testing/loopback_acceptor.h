#pragma once
// The listening socket of the fake servers: 127.0.0.1 only, port 0 for any free port.

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace velk::testing {

// Opens, binds and listens; returns the port actually bound.
inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  namespace asio = boost::asio;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor.local_endpoint().port();
}

}  // namespace velk::testing
