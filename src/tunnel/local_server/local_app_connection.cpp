// A local app server connection's requests read and its answers written: the head and body
// limits, keep-alive, the next request taken at once when it is already here, and a refused
// request's body drained before the close. What a request is answered with is
// local_app_answers.cpp's.
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/write.hpp>

#include "tunnel/local_server/local_app_server_parts.h"

namespace velk::tunnel::local_server_parts {

namespace {

// The most of a refused request's body that is read and dropped before its connection closes:
// more than a tunnelled request can carry.
constexpr std::size_t kDrainBytes = 64 * 1024 * 1024;

// A read buffer up to this size is kept between requests, rather than freed and made again for
// each: a head takes a few hundred bytes.
constexpr std::size_t kKeptReadBytes = 4096;

// A request's line and its header fields (with the blank line that ends them) may each take this
// much, what common application servers accept: large cookies pass beside a long URL. A longer
// line is answered 414, larger fields 431. The parser is let take both together; which one passed
// is told once the head is in, so that how the head arrived (whole or in pieces) changes nothing.
constexpr std::size_t kHeadPartBytes = 16 * 1024;
constexpr std::string_view kLongLineText = "request line larger than 16 KiB\n";
constexpr std::string_view kLargeFieldsText = "request header fields larger than 16 KiB\n";

// The request line's bytes, its CRLF included, as the parser took them: one space on each side
// of the target.
std::size_t line_bytes(const http::request<http::string_body>& request) {
  return request.method_string().size() + 1 + request.target().size() + 1 + std::string_view("HTTP/1.1\r\n").size();
}

}  // namespace

Connection::Connection(tcp::socket socket, std::shared_ptr<ServedState> served, bool counted)
    : stream_(std::move(socket)), served_(std::move(served)), counted_(counted) {
  if (!counted_) return;
  served_->connections.fetch_add(1);
  g_connections.fetch_add(1);
}

Connection::~Connection() {
  if (!counted_) return;
  served_->connections.fetch_sub(1);
  g_connections.fetch_sub(1);
}

// The whole request (head and body) must arrive within the head limit from its first byte.
void Connection::read_head() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(2 * kHeadPartBytes));
  head_bytes_ = 0;
  // A body's length is checked once its method is known: a refused one is not read anyway.
  parser_->body_limit(boost::none);
  request_deadline_ = std::chrono::steady_clock::now() + served_->limits.request_head;
  // A head already here whole, as most are, is taken at once: no timer, no other turn.
  if (buffer_.size() > 0) {
    beast::error_code ec;
    head_bytes_ = parser_->put(buffer_.data(), ec);
    buffer_.consume(head_bytes_);
    if (!ec && parser_->is_header_done()) return on_head();
    if (ec == http::error::header_limit) return refuse_large_head();
    if (ec && ec != http::error::need_more) return close();
  }
  stream_.expires_at(request_deadline_);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t parsed) {
                            if (ec == http::error::header_limit) return self->refuse_large_head();
                            if (ec) return self->close();
                            self->head_bytes_ += parsed;
                            self->on_head();
                          });
}

// Past the parser's limit the line or the fields passed theirs: the line when the parser took
// none, or one too long, or when what came holds no end of a line short enough.
void Connection::refuse_large_head() {
  const auto& request = parser_->get();
  if (!request.target().empty()) return refuse_head(line_bytes(request) > kHeadPartBytes);
  const std::string_view come(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const std::size_t line_end = come.substr(0, kHeadPartBytes).find("\r\n");
  refuse_head(line_end == std::string_view::npos || line_end + 2 > kHeadPartBytes);
}

// Answered rather than dropped, so that the browser shows why; the connection ends after it, the
// rest of the head drained as a refused body is.
void Connection::refuse_head(bool long_line) {
  keep_alive_ = false;
  head_only_ = parser_->get().method() == http::verb::head;
  refused_ = true;
  send_text(long_line ? 414 : 431, long_line ? kLongLineText : kLargeFieldsText,
            {{"content-type", "text/plain; charset=utf-8"}});
}

void Connection::on_head() {
  const std::size_t line = line_bytes(parser_->get());
  if (line > kHeadPartBytes || head_bytes_ - line > kHeadPartBytes) return refuse_head(line > kHeadPartBytes);
  const auto method = parser_->get().method();
  if (method != http::verb::get && method != http::verb::head) {
    // The body is not read; the connection ends after the answer.
    keep_alive_ = false;
    head_only_ = false;
    refused_ = true;
    return send_text(405, "", {{"allow", "GET, HEAD"}});
  }
  parser_->body_limit(1024 * 1024);
  // Most requests have no body: they are answered without another turn of the worker.
  if (parser_->is_done()) return answer();
  stream_.expires_at(request_deadline_);
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->answer();
  });
}

std::string Connection::head(int status, std::uint64_t length, Fields fields) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (const auto& [name, value] : fields) {
    text.append(name).append(": ").append(value).append("\r\n");
  }
  text += "content-length: " + std::to_string(length) + "\r\n";
  if (!keep_alive_) text += "connection: close\r\n";
  return text + "\r\n";
}

void Connection::send_text(int status, std::string_view body, Fields fields) {
  out_ = head(status, body.size(), std::move(fields));
  if (!head_only_) out_.append(body);
  write_rest();
}

void Connection::watch_write() {
  if (counted_) return stream_.expires_after(served_->limits.idle);
  stream_.expires_never();
}

// Writes what is left in out_, then takes the next request.
void Connection::write_rest() {
  if (out_.empty()) return next();
  watch_write();
  asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->next();
  });
}

// Between requests the connection may wait for the idle limit; the next request's head limit
// starts with its first byte.
void Connection::next() {
  if (refused_) return drain();
  if (!keep_alive_) return close();
  out_ = std::string();
  parser_.reset();
  if (buffer_.size() > 0) return read_head();
  // What a large head grew is let go; the usual few hundred bytes are kept for the next head.
  if (buffer_.capacity() > kKeptReadBytes) buffer_.shrink_to_fit();
  // A client that sent its next request already, as most do, is read at once. A forwarding client
  // of this process never has: it writes the next request on a connection once it has read the
  // whole answer, which this write has only just sent.
  if (counted_) {
    const auto room = buffer_.prepare(1024);
    ssize_t n = 0;
    do {
      n = ::recv(stream_.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      return read_head();
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return close();
  }
  stream_.expires_after(served_->limits.idle);
  stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->close();
    self->buffer_.commit(n);
    self->read_head();
  });
}

// After a refusal: the answer is out and the write side closed, and what the client still sends
// of the body is read and dropped until it closes, up to a bound in bytes and in time. Closing
// with its bytes unread would reset the connection, and a client still sending would lose the
// answer with it.
void Connection::drain() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  parser_.reset();
  buffer_.clear();
  stream_.expires_after(served_->limits.request_head);
  drain_some();
}

void Connection::drain_some() {
  if (drained_ >= kDrainBytes) return close();
  stream_.async_read_some(buffer_.prepare(kChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->close();
    self->drained_ += n;
    self->drain_some();
  });
}

void Connection::close() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

}  // namespace velk::tunnel::local_server_parts
