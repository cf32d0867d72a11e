#include "daemon/foundation/http_transfer.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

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

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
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

std::optional<std::string_view> HttpHead::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

HttpStream::Transfer::Transfer(const HttpRequest& request, bool own_body)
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

HttpStream::Transfer::~Transfer() {
  detach();
  if (multi != nullptr) curl_multi_cleanup(multi);
}

void HttpStream::Transfer::detach() {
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

void HttpStream::Transfer::end(HttpError error) {
  failure = std::move(error);
  finished = true;
  detach();
}

std::optional<HttpError> HttpStream::Transfer::start_hop() {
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
  // The loop ends the exchange at the deadline; libcurl's own timer, on a coarser clock of its own,
  // could fire a millisecond early, so it is only a backstop just past it.
  const long long backstop = left + left / 100 + 10;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(backstop, LONG_MAX)));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<long long>(left, connect_limit.count())));
  std::string line;
  for (const auto& [name, value] : headers) {
    if (without_content_type && ascii_iequals(name, "Content-Type")) continue;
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

void HttpStream::Transfer::follow(std::string location) {
  const std::uint16_t status = head.status;
  url = std::move(location);
  if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
    method = "GET";
    body.reset();
    without_content_type = true;
  }
}

void HttpStream::Transfer::collect_result() {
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

void HttpStream::Transfer::end_with(CURLcode code) {
  if (over_cap) return end({HttpError::Kind::TooLarge, fmt::format("response body exceeds {} bytes", cap)});
  end({code == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::Timeout : HttpError::Kind::Transport,
       error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code))});
}

HttpResult<std::size_t> HttpStream::Transfer::await_pending() {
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

void HttpStream::Transfer::resume() {
  paused = false;
  if (const CURLcode code = curl_easy_pause(easy, CURLPAUSE_CONT); code != CURLE_OK) end_with(code);
}

std::size_t HttpStream::Transfer::on_header(char* data, std::size_t size, std::size_t count, void* user) {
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

std::size_t HttpStream::Transfer::on_body(char* data, std::size_t size, std::size_t count, void* user) {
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

std::size_t http_large_read_buffers() { return large_read_buffers.load(std::memory_order_relaxed); }

}  // namespace velk::daemon::foundation
