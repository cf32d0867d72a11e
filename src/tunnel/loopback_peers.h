#pragma once
// Where the local server's end of a forwarding client's loopback connection should live: on the
// client's own worker, so that a relayed request crosses no thread at all. A client notes the
// address and port it connects from before it connects; the server, on accepting, takes the note
// for its peer's address and port. A connection nobody noted is placed as any other.

#include <cstdint>
#include <string>

namespace boost::asio {
class io_context;
}

namespace velk::tunnel::loopback_peers {

void note(const std::string& client_address, std::uint16_t client_port, boost::asio::io_context& context);
// Drops the note, if still there (a client closing a connection its server never took).
void forget(const std::string& client_address, std::uint16_t client_port);
// The context noted for the client, removed with the taking; none without a note.
boost::asio::io_context* take(const std::string& client_address, std::uint16_t client_port);

}  // namespace velk::tunnel::loopback_peers
