#include "testing/raw_http_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "daemon/foundation/text.h"
#include "testing/connection_threads.h"
#include "testing/raw_socket.h"

namespace velk::testing {

namespace {

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

RawHttpAnswer RawHttpAnswer::make(int status, std::vector<std::pair<std::string, std::string>> headers,
                                  std::string body) {
  RawHttpAnswer a;
  a.head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) a.head += name + ": " + value + "\r\n";
  a.body = std::move(body);
  return a;
}

std::vector<std::string> RawHttpRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (daemon::foundation::ascii_iequals(n, name)) out.push_back(v);
  }
  return out;
}

struct RawHttpPeer::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, RawHttpAnswer> answers;
  std::set<std::string> released;
  std::vector<RawHttpRequest> requests;
  std::atomic<std::uint64_t> sent{0};
  ConnectionThreads connections{[this](int fd) { serve(fd); }};

  // Sends all of `bytes` a piece at a time, each counted as the kernel takes it; false when the
  // peer is gone (or the peer stops, which shuts the socket down).
  bool send_counted(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return false;
    }
    return true;
  }

  void serve(int fd) {
    std::string buffer;
    for (;;) {
      if (!recv_until(fd, buffer, "\r\n\r\n")) break;
      const std::size_t head_end = buffer.find("\r\n\r\n") + 4;
      RawHttpRequest request;
      const std::string head = buffer.substr(0, head_end);
      std::size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const auto sp1 = request_line.find(' ');
      const auto sp2 = request_line.rfind(' ');
      request.method = request_line.substr(0, sp1);
      request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t content_length = 0;
      for (std::size_t pos = line_end + 2; pos + 2 < head_end;) {
        const std::size_t end = head.find("\r\n", pos);
        const std::string line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        if (daemon::foundation::ascii_iequals(name, "content-length")) content_length = std::stoul(value);
        request.headers.emplace_back(std::move(name), std::move(value));
        pos = end + 2;
      }
      if (!recv_at_least(fd, buffer, head_end + content_length)) break;
      request.body = buffer.substr(head_end, content_length);
      request.raw = buffer.substr(0, head_end + content_length);
      buffer.erase(0, head_end + content_length);
      const std::string path = request.target.substr(0, request.target.find('?'));

      RawHttpAnswer answer = RawHttpAnswer::make(200, {{"Content-Type", "text/plain"}}, "ok");
      {
        std::unique_lock lock(mu);
        requests.push_back(std::move(request));
        cv.notify_all();
        if (auto it = answers.find(path); it != answers.end()) answer = it->second;
        if (answer.never) {
          cv.wait(lock, [&] { return stopping; });
          break;
        }
        if (answer.held) cv.wait(lock, [&] { return stopping || released.contains(path); });
        if (answer.delay.count() > 0) cv.wait_for(lock, answer.delay, [&] { return stopping; });
        if (stopping) break;
      }
      std::string body = answer.filler_body_bytes ? std::string(*answer.filler_body_bytes, 'x') : answer.body;
      std::string bytes = answer.head;
      if (answer.content_length) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      bytes += "\r\n";
      if (answer.body_held) {
        if (!send_counted(fd, bytes)) break;
        bytes.clear();
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || released.contains(path); });
        if (stopping) break;
      }
      const std::size_t body_sent = body.size() - std::min(answer.tail_withheld, body.size());
      const std::size_t first_half = answer.body_gap.count() > 0 ? body_sent / 2 : body_sent;
      bytes.append(body, 0, first_half);
      if (!send_counted(fd, bytes)) break;
      if (first_half < body_sent) {
        {
          std::unique_lock lock(mu);
          cv.wait_for(lock, answer.body_gap, [&] { return stopping; });
          if (stopping) break;
        }
        if (!send_counted(fd, body.substr(first_half, body_sent - first_half))) break;
      }
      if (answer.tail_withheld > 0) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping; });
        break;
      }
      if (answer.surplus_held) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || released.contains(path); });
        if (stopping) break;
      }
      if (!answer.surplus.empty() && !send_counted(fd, answer.surplus)) break;
      if (answer.hold_open) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping; });
        break;
      }
      if (!answer.content_length) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }
};

RawHttpPeer::RawHttpPeer() : impl_(std::make_unique<Impl>()) {}

RawHttpPeer::~RawHttpPeer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->connections.stop();
}

std::uint16_t RawHttpPeer::port() const { return impl_->connections.port(); }

void RawHttpPeer::answer(std::string path, RawHttpAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[std::move(path)] = std::move(answer);
}

std::vector<RawHttpRequest> RawHttpPeer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void RawHttpPeer::release(const std::string& path) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released.insert(path);
  }
  impl_->cv.notify_all();
}

std::size_t RawHttpPeer::connection_count() const { return impl_->connections.accepted(); }

std::uint64_t RawHttpPeer::bytes_sent() const { return impl_->sent.load(); }

bool RawHttpPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace velk::testing
