#include "daemon/foundation/http_client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/large_allocations.h"
#include "daemon/foundation/text.h"

namespace velk::daemon::foundation {
namespace {

// Process-wide pieces that make a fresh handle cheap without sharing a connection: the parsed
// trust store, the DNS cache and TLS session tickets.
class CurlProcessState {
 public:
  static CurlProcessState& get() {
    static CurlProcessState state;
    return state;
  }

  CURLSH* share() const { return share_; }
  X509_STORE* trust_store() const { return trust_store_; }

 private:
  CurlProcessState() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    trust_store_ = X509_STORE_new();
    // The roots and flags libcurl would load into every handle by itself; OpenSSL's default
    // paths honour SSL_CERT_FILE and SSL_CERT_DIR.
    X509_STORE_set_default_paths(trust_store_);
    X509_STORE_set_flags(trust_store_, X509_V_FLAG_PARTIAL_CHAIN);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlProcessState*>(self)->mutexes_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlProcessState*>(self)->mutexes_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  std::mutex mutexes_[kLocks];
  CURLSH* share_ = nullptr;
  X509_STORE* trust_store_ = nullptr;
};

CURLcode install_trust_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Body bytes held for the reader before the connection is paused.
constexpr std::size_t kStreamChunkBytes = 64 * 1024;

std::atomic<std::size_t> large_read_buffers{0};

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> url_text(CURLU* url) {
  char* value = nullptr;
  if (curl_url_get(url, CURLUPART_URL, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// A Location value, absolute or relative, as an absolute URL.
std::optional<std::string> resolve_url(const std::string& base, std::string_view reference) {
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_text(url.get());
}

struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlOrigin> origin_of(std::string_view url_text) {
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(url_text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    std::ranges::transform(text, text.begin(), [](char c) { return ascii_lower(c); });
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  return UrlOrigin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// libcurl sends header lines as given: a line break would start headers of its own, and a NUL
// would cut the value short.
bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<HttpError> refused_header(std::span<const HttpHeader> headers) {
  for (const auto& h : headers) {
    if (has_line_break_or_nul(h.name)) {
      return HttpError{HttpError::Kind::Refused, "a header name holds a control character"};
    }
    if (has_line_break_or_nul(h.value)) {
      return HttpError{HttpError::Kind::Refused, fmt::format("the {} header holds a control character", h.name)};
    }
  }
  return std::nullopt;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": the status, 0 when there is none.
std::uint16_t status_of_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  unsigned value = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool redirect_allowed(RedirectPolicy policy, std::string_view from, std::string_view to) {
  if (policy == RedirectPolicy::None) return false;
  const auto a = origin_of(from);
  const auto b = origin_of(to);
  if (!a || !b || a->host != b->host) return false;
  if (a->scheme == b->scheme) return a->port == b->port;
  return policy == RedirectPolicy::SameHostHttpsUpgrade && a->scheme == "http";
}

std::optional<std::string_view> HttpHead::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// One request on its own multi handle, driven only from the caller's calls. Each hop of a
// redirect is a fresh easy handle on the same multi handle.
struct HttpStream::Transfer {
  // A transfer that outlives the call which made it (a stream) keeps its own copy of the body;
  // one read whole within that call sends the caller's bytes, which may be tens of megabytes.
  Transfer(const HttpRequest& request, bool own_body)
      : method(request.method),
        url(request.url),
        deadline(WaitClock::now() + request.timeout),
        connect_limit(request.connect_limit),
        cap(request.answer_cap),
        large_answer(request.large_answer),
        path_as_is(request.path_as_is) {
    for (const auto& h : request.headers) headers.emplace_back(h.name, h.value);
    if (request.body && own_body) {
      owned_body.assign(*request.body);
      body = owned_body;
    } else {
      body = request.body;
    }
    CurlProcessState::get();
    multi = curl_multi_init();
  }
  ~Transfer() {
    detach();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The request as the next hop sends it.
  std::string method;
  std::string url;
  std::optional<std::string_view> body;  // the caller's bytes, or owned_body
  std::string owned_body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool without_content_type = false;  // a redirect turned it into a GET
  WaitClock::time_point deadline;
  std::chrono::milliseconds connect_limit;
  std::size_t cap;
  bool large_answer;
  bool path_as_is;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

  HttpHead head;
  std::uint16_t block_status = 0;  // of the header block being read (1xx blocks come first)
  bool head_done = false;

  std::string pending;         // body bytes not yet handed to the reader
  std::string* sink = nullptr;  // reading the whole body: where libcurl's bytes go straight
  std::size_t delivered = 0;   // body bytes taken from libcurl, for the cap
  bool paused = false;
  bool over_cap = false;
  bool finished = false;
  std::optional<HttpError> failure;

  long long millis_left() const {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
  }

  // Ends the hop's transfer; an unfinished one closes its connection.
  void detach() {
    if (easy != nullptr) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (header_list != nullptr) {
      curl_slist_free_all(header_list);
      header_list = nullptr;
    }
  }

  void end(HttpError error) {
    failure = std::move(error);
    finished = true;
    detach();
  }

  std::optional<HttpError> start_hop() {
    detach();
    head = HttpHead{0, url, {}};
    block_status = 0;
    head_done = false;
    pending.clear();
    delivered = 0;
    paused = over_cap = finished = false;
    failure.reset();

    const long long left = millis_left();
    if (left <= 0) return HttpError{HttpError::Kind::Timeout, "Timeout was reached"};
    if (multi == nullptr || (easy = curl_easy_init()) == nullptr) {
      return HttpError{HttpError::Kind::Transport, "could not create an HTTP client"};
    }
    auto& process = CurlProcessState::get();
    CURL* h = easy;
    error_text[0] = '\0';
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, process.share());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // No connection serves twice: libcurl 7.88 takes a kept one whose server sent bytes past its
    // answer after the answer's last read for the next request, and reads those as its answer.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    // libcurl sizes its read buffer before the head comes: only the caller knows a large answer
    // is coming. A cap alone says nothing: the file bridge's claims may carry a file, but nearly
    // all are empty polls.
    if (large_answer) {
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
      large_read_buffers.fetch_add(1, std::memory_order_relaxed);
    }
    // The trust store is parsed once per process and handed to every TLS context.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &install_trust_store);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, process.trust_store());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left, LONG_MAX)));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<long long>(left, connect_limit.count())));
    std::string line;
    for (const auto& [name, value] : headers) {
      if (without_content_type && iequals(name, "Content-Type")) continue;
      // "Name:" alone would remove the header; "Name;" sends it empty.
      line.assign(name).append(value.empty() ? ";" : ": ").append(value);
      header_list = curl_slist_append(header_list, line.c_str());
    }
    // A large body must never wait for "100-continue".
    header_list = curl_slist_append(header_list, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
      return HttpError{HttpError::Kind::Transport, "could not start the HTTP request"};
    }
    return std::nullopt;
  }

  // As browsers and libcurl do: 303, and 301/302 after a POST, continue as a GET without body.
  void follow(std::string location) {
    const std::uint16_t status = head.status;
    url = std::move(location);
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      without_content_type = true;
    }
  }

  // Drives the transfer until `done()` holds, it ends, or the deadline passes.
  template <class Done>
  void run_until(Done done) {
    while (!finished && !done()) {
      int running = 0;
      const CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) return end({HttpError::Kind::Transport, curl_multi_strerror(code)});
      collect_result();
      if (finished || done()) return;
      const long long left = millis_left();
      if (left <= 0) return end({HttpError::Kind::Timeout, "Timeout was reached"});
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left, INT_MAX)), nullptr);
    }
  }

  void collect_result() {
    int queued = 0;
    std::optional<CURLcode> result;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    if (!result) return;
    if (*result == CURLE_OK && !over_cap) {
      finished = true;
      detach();
    } else {
      end_with(*result);
    }
  }

  void end_with(CURLcode code) {
    if (over_cap) return end({HttpError::Kind::TooLarge, fmt::format("response body exceeds {} bytes", cap)});
    end({code == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::Timeout : HttpError::Kind::Transport,
         error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code))});
  }

  // Drives the transfer until body bytes are pending; their count, or 0 once the body has ended.
  HttpResult<std::size_t> await_pending() {
    for (;;) {
      if (!pending.empty()) return pending.size();
      if (finished) {
        if (failure) return std::unexpected(*failure);
        return 0;
      }
      if (paused) {
        resume();
        continue;
      }
      run_until([&] { return !pending.empty(); });
    }
  }

  // Lets libcurl hand over the bytes it kept when the reader was behind, and go on receiving.
  void resume() {
    paused = false;
    if (const CURLcode code = curl_easy_pause(easy, CURLPAUSE_CONT); code != CURLE_OK) end_with(code);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.head_done) return n;  // trailers
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t.block_status = status_of_line(line);
      t.head.fields.clear();
    } else if (line.empty()) {
      if (t.block_status >= 200) {
        t.head.status = t.block_status;
        t.head_done = true;
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t.head.fields.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.sink == nullptr && t.pending.size() >= kStreamChunkBytes) {
      t.paused = true;  // libcurl keeps these bytes and hands them over again on resuming
      return CURL_WRITEFUNC_PAUSE;
    }
    if (n > t.cap - t.delivered) {
      t.over_cap = true;
      return 0;  // stops the transfer
    }
    (t.sink != nullptr ? *t.sink : t.pending).append(data, n);
    t.delivered += n;
    return n;
  }
};

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

const HttpHead& HttpStream::head() const { return transfer_->head; }

HttpResult<std::size_t> HttpStream::read_some(std::string& into) {
  Transfer& t = *transfer_;
  auto n = t.await_pending();
  if (!n || *n == 0) return n;
  if (into.empty()) {
    into.swap(t.pending);
  } else {
    into.append(t.pending);
  }
  t.pending.clear();
  return n;
}

HttpResult<std::size_t> HttpStream::read_some(std::span<char> into) {
  Transfer& t = *transfer_;
  if (into.empty()) return 0;
  auto available = t.await_pending();
  if (!available || *available == 0) return available;
  const std::size_t n = std::min(into.size(), *available);
  std::copy_n(t.pending.data(), n, into.data());
  t.pending.erase(0, n);
  return n;
}

HttpResult<std::string> HttpStream::read_all() {
  std::string body;
  if (auto read = read_all(body); !read) return std::unexpected(std::move(read.error()));
  return body;
}

HttpResult<void> HttpStream::read_all(std::string& body) {
  body.clear();
  // The stated length (within the cap) sizes the text once, rather than doubling it up to size.
  if (const auto length = head().field("Content-Length")) {
    std::uint64_t stated = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), stated);
    if (error == std::errc() && end == length->data() + length->size()) {
      reserve_transfer_room(body, static_cast<std::size_t>(std::min<std::uint64_t>(stated, transfer_->cap)));
    }
  }
  // What came with the head, then the rest straight from libcurl, without a stop in between.
  Transfer& t = *transfer_;
  body.append(t.pending);
  t.pending.clear();
  t.sink = &body;
  struct Unhook {
    Transfer& t;
    ~Unhook() { t.sink = nullptr; }
  } unhook{t};
  for (;;) {
    auto n = read_some(body);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
  }
}

namespace {

// Sends the request and follows redirects up to the head of the final answer.
std::optional<HttpError> run_to_final_head(HttpStream::Transfer& t, const HttpRequest& request) {
  for (int redirects = 0;; ++redirects) {
    if (auto error = t.start_hop()) return error;
    t.run_until([&] { return t.head_done; });
    if (!t.head_done) return t.failure.value_or(HttpError{HttpError::Kind::Transport, "the answer had no head"});
    const auto location = t.head.field("Location");
    auto target = location ? resolve_url(t.url, *location) : std::nullopt;
    if (request.redirects == RedirectPolicy::None || !is_redirect(t.head.status) || !target) return std::nullopt;
    if (redirects == kMaxHttpRedirects) {
      return HttpError{HttpError::Kind::TooManyRedirects,
                       fmt::format("too many redirects (more than {})", kMaxHttpRedirects)};
    }
    if (!redirect_allowed(request.redirects, t.url, *target)) {
      return HttpError{HttpError::Kind::RedirectRefused, "redirect to another origin refused"};
    }
    t.follow(std::move(*target));
  }
}

}  // namespace

HttpResult<HttpStream> open_http_stream(const HttpRequest& request) {
  if (auto refused = refused_header(request.headers)) return std::unexpected(std::move(*refused));
  auto t = std::make_unique<HttpStream::Transfer>(request, !request.borrow_body);
  if (auto error = run_to_final_head(*t, request)) return std::unexpected(std::move(*error));
  return HttpStream(std::move(t));
}

HttpResult<HttpResponse> http_request(const HttpRequest& request) {
  if (auto refused = refused_header(request.headers)) return std::unexpected(std::move(*refused));
  // The transfer ends within this call, so the body is sent from where the caller holds it.
  auto t = std::make_unique<HttpStream::Transfer>(request, false);
  if (auto error = run_to_final_head(*t, request)) return std::unexpected(std::move(*error));
  HttpStream stream(std::move(t));
  HttpResponse response{stream.head(), {}, std::nullopt};
  auto body = stream.read_all();
  if (body) {
    response.body = std::move(*body);
  } else {
    response.body_error = std::move(body.error());
  }
  return response;
}

std::size_t http_large_read_buffers() { return large_read_buffers.load(std::memory_order_relaxed); }

}  // namespace velk::daemon::foundation
