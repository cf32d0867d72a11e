#pragma once
// The daemon's one HTTP client. Every request gets a fresh connection (none is kept or reused),
// no proxy from the environment, "Accept-Encoding: gzip" with inflated answers, no
// "Expect: 100-continue", and the trust store that the process parsed once (the system roots,
// or SSL_CERT_FILE / SSL_CERT_DIR when set). Redirects are followed by hand under a policy,
// since the requests carry keys in headers and must never take them to another host.
//
// An answer comes either whole (`http_request`) or as a stream (`open_http_stream`): the head
// on arrival, the body read on demand on the caller's thread. Both run under one overall
// deadline that covers resolving, connecting, redirects, sending and the whole body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::daemon::foundation {

inline constexpr std::size_t kDefaultHttpAnswerCap = 10 * 1024 * 1024;
inline constexpr int kMaxHttpRedirects = 5;
inline constexpr std::chrono::milliseconds kDefaultHttpConnectLimit{30'000};

// Which redirects are followed. In every policy: never from https to http, at most five, and
// only to http or https URLs. 301/302 after a POST and 303 continue as a GET without the body.
enum class RedirectPolicy {
  None,                  // a redirect is the answer itself
  SameOrigin,            // same scheme, host and port
  SameHostHttpsUpgrade,  // same origin, or from http to https on the same host (any port)
};

// Whether `policy` follows a redirect from `from` to `to`. Unparsable URLs are never followed.
bool redirect_allowed(RedirectPolicy policy, std::string_view from, std::string_view to);

struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

// The views must stay valid until the call that takes the request returns; a stream keeps its
// own copies, but for a borrowed body.
struct HttpRequest {
  std::string_view method = "GET";
  std::string url;
  // Sent in this order after the client's own; a header of the same name replaces the
  // client's. A name or value holding CR, LF or NUL refuses the request before it is sent.
  std::span<const HttpHeader> headers;
  std::optional<std::string_view> body;  // none: the request has no body
  std::chrono::milliseconds timeout{8'000};  // the overall deadline
  std::chrono::milliseconds connect_limit = kDefaultHttpConnectLimit;  // each connection attempt, inside the deadline
  std::size_t answer_cap = kDefaultHttpAnswerCap;  // body bytes after inflating
  // The caller expects an answer of megabytes (an update artifact): it is read in 512 KiB pieces
  // rather than libcurl's 16 KiB, a thirtieth of the reads and wake-ups. Not for a request that
  // only may get one (a poll): each request with it allocates and frees the larger buffer.
  bool large_answer = false;
  RedirectPolicy redirects = RedirectPolicy::SameOrigin;
  // The URL's path goes out exactly as given: no "." or ".." segment is resolved first.
  bool path_as_is = false;
  // A stream sends the body from the caller's bytes instead of a copy of its own: for a caller
  // that keeps them until the stream is read to its end or dropped, and a body of megabytes.
  bool borrow_body = false;
};

struct HttpError {
  enum class Kind {
    Refused,           // nothing was sent: a header holds CR, LF or NUL
    Transport,         // no answer or a broken one: URL, resolution, connection, TLS, protocol
    Timeout,           // the deadline or the connect limit ran out
    RedirectRefused,   // a redirect the policy does not follow
    TooManyRedirects,  // a sixth redirect
    TooLarge,          // the body went over the answer cap
  };
  Kind kind;
  std::string message;  // the client's error text, e.g. "redirect to another origin refused"

  bool operator==(const HttpError&) const = default;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// The status and header fields of the final answer, after redirects.
struct HttpHead {
  std::uint16_t status = 0;
  std::string url;  // the URL that gave this answer
  std::vector<std::pair<std::string, std::string>> fields;  // as received, values trimmed

  // The first field of this name, compared without regard to ASCII case.
  std::optional<std::string_view> field(std::string_view name) const;
};

// An answer read whole.
struct HttpResponse {
  HttpHead head;
  std::string body;  // empty when body_error is set
  // The head came but the body did not in full: over the cap, the deadline, a dropped
  // connection or bad gzip.
  std::optional<HttpError> body_error;
};

// An answer whose head has arrived and whose body is read on demand. Nothing runs while the
// caller does not read: the connection is driven only inside the read calls, on the caller's
// thread. Dropping the stream closes the connection at once.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  const HttpHead& head() const;
  std::uint16_t status() const { return head().status; }

  // Appends the next piece of the body to `into` and returns its size: 0 once the body has
  // ended. Waits at most until the request's deadline. After an error every later call
  // returns the same error.
  HttpResult<std::size_t> read_some(std::string& into);
  // The same into a buffer of the caller's (not empty): at most into.size() bytes; what does
  // not fit waits for the next call.
  HttpResult<std::size_t> read_some(std::span<char> into);
  // The rest of the body.
  HttpResult<std::string> read_all();
  // The same into `body`, which keeps what came before an error: after TooLarge, the body's
  // first `cap` bytes.
  HttpResult<void> read_all(std::string& body);

  struct Transfer;

 private:
  explicit HttpStream(std::unique_ptr<Transfer> transfer);
  friend HttpResult<HttpStream> open_http_stream(const HttpRequest& request);
  friend HttpResult<HttpResponse> http_request(const HttpRequest& request);
  std::unique_ptr<Transfer> transfer_;
};

// Sends the request and waits for the head of the final answer. The error is the request's
// when no answer came (any status, 400 and above included, is an answer).
HttpResult<HttpStream> open_http_stream(const HttpRequest& request);

// Sends the request and reads the whole answer.
HttpResult<HttpResponse> http_request(const HttpRequest& request);

// How many requests of this process were read with the larger buffer (`large_answer`): for tests.
std::size_t http_large_read_buffers();

}  // namespace velk::daemon::foundation
