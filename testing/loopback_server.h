#pragma once
// The connection handling the fake HTTP servers share: a listener on 127.0.0.1 (port 0 for any
// free port) whose accepting thread hands each connection to a thread of its own, and a stop that
// wakes every blocking accept and read and joins every thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace velk::testing {

class LoopbackServer {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket& socket)>;

  LoopbackServer(std::uint16_t port, Serve serve);
  ~LoopbackServer();  // stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // Accepts nothing more, shuts every open connection and waits for their threads. Callers wake
  // their own waits first.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a request's head up to and including the blank line, exactly as received (parsers trim
// blanks that a client may send on purpose); the bytes stay in `buffer` for the parser.
std::string read_raw_head(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                          boost::beast::error_code& ec);

// "%XX" sequences of a request target turned back into their bytes; anything else kept as it is.
std::string percent_decode(std::string_view text);

}  // namespace velk::testing
