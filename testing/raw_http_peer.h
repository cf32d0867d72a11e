#pragma once
// A scriptable HTTP/1.1 server on loopback that answers with exactly the bytes it is given:
// late, never, with repeated or non-ASCII header lines, or with a body of a chosen size. It
// records every request's bytes as received.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::testing {

struct RawHttpAnswer {
  std::string head;  // status line and header lines, each ending in "\r\n"; the blank line is added
  std::string body;
  std::optional<std::size_t> filler_body_bytes;  // a body of this many 'x' bytes in place of `body`
  bool content_length = true;                    // add "Content-Length" for the body
  std::chrono::milliseconds delay{0};            // before the answer goes out
  bool never = false;                            // read the request, then hold the connection silently
  bool held = false;                             // answer only once the test calls release() for its path
  bool body_held = false;                        // the head at once, the body only once released so
  bool hold_open = false;                        // after the answer, hold the connection silently
  std::string surplus;                           // sent right behind the body, past its Content-Length
  bool surplus_held = false;                     // the surplus only once the test calls release()
  std::size_t tail_withheld = 0;                 // the body's last bytes never go: the answer never ends
  std::chrono::milliseconds body_gap{0};         // the body goes in two halves this far apart

  // "HTTP/1.1 {status} {reason}" with the given header lines (name, value) as written.
  static RawHttpAnswer make(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body);
};

struct RawHttpRequest {
  std::string raw;  // request line, headers and body exactly as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as written
  std::string body;

  std::vector<std::string> header_values(std::string_view name) const;  // case-insensitive
};

class RawHttpPeer {
 public:
  RawHttpPeer();
  ~RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  std::uint16_t port() const;
  // The answer for requests whose target, up to any "?", is `path`; others get 200 "ok".
  void answer(std::string path, RawHttpAnswer answer);
  // Lets the held answers of `path` go out.
  void release(const std::string& path);

  std::vector<RawHttpRequest> requests() const;
  std::size_t connection_count() const;  // connections accepted so far
  // The bytes of its answers the kernel has taken so far, over every connection: exact while a
  // send waits for room, as each piece is counted as it is taken.
  std::uint64_t bytes_sent() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
