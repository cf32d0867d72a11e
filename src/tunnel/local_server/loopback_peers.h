#pragma once
// The loopback connections of this process's forwarding clients to its own local servers. A client
// notes the address and port it connects from before it connects; the server, on accepting, takes
// the note for its peer's address and port. A noted connection is admitted whatever other local
// clients hold of the servers' connections (each tunnel bounds its own), and it may ask to be
// served on the client's own worker, so that a relayed request crosses no thread at all. A
// connection nobody noted is admitted and placed as any other.

#include <cstdint>
#include <string>

namespace boost::asio {
class io_context;
}

namespace velk::tunnel::loopback_peers {

// `worker`: where the server's end should live; none to leave it where it is accepted.
void note(const std::string& client_address, std::uint16_t client_port, boost::asio::io_context* worker);
// Drops the note, if still there (a client closing a connection its server never took).
void forget(const std::string& client_address, std::uint16_t client_port);

struct Note {
  bool noted = false;
  boost::asio::io_context* worker = nullptr;
};
// The note of the client, removed with the taking; `noted` false without one.
Note take(const std::string& client_address, std::uint16_t client_port);

}  // namespace velk::tunnel::loopback_peers
