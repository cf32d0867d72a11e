#include "tunnel/local_server/loopback_peers.h"

#include <map>
#include <mutex>
#include <utility>

namespace velk::tunnel::loopback_peers {

namespace {
// One entry per open client connection at most: each client forgets its own when it closes.
struct Notes {
  std::mutex mu;
  std::map<std::pair<std::string, std::uint16_t>, boost::asio::io_context*> by_client;
};
// Never destroyed: the process-wide runtime's workers close connections until the very end.
Notes& notes() {
  static auto* instance = new Notes;
  return *instance;
}
}  // namespace

void note(const std::string& client_address, std::uint16_t client_port, boost::asio::io_context* worker) {
  auto& n = notes();
  std::lock_guard lock(n.mu);
  n.by_client[{client_address, client_port}] = worker;
}

void forget(const std::string& client_address, std::uint16_t client_port) {
  auto& n = notes();
  std::lock_guard lock(n.mu);
  n.by_client.erase({client_address, client_port});
}

Note take(const std::string& client_address, std::uint16_t client_port) {
  auto& n = notes();
  std::lock_guard lock(n.mu);
  const auto found = n.by_client.find({client_address, client_port});
  if (found == n.by_client.end()) return {};
  const Note note{true, found->second};
  n.by_client.erase(found);
  return note;
}

}  // namespace velk::tunnel::loopback_peers
