#include "daemon/cloud/cloud_http.h"

#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "daemon/cloud/cloud_url.h"

namespace velk::daemon::cloud {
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
    // The same roots and flags libcurl would load into every handle by itself.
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

struct Transfer {
  CURL* handle = nullptr;
  AnswerKind answer = AnswerKind::Json;
  std::size_t max_body = kMaxCloudAnswerBodyBytes;
  std::string body;
  bool decided = false;
  bool keep = false;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool worth_keeping(AnswerKind answer, long status) {
  if (status >= 400) return true;  // error texts show the body
  if (is_redirect(status)) return false;
  if (answer == AnswerKind::NoContent) return false;
  if (answer == AnswerKind::JsonOrNoneOn204 && status == 204) return false;
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.decided) {
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    t.keep = worth_keeping(t.answer, status);
    t.decided = true;
    // A large body is taken in one allocation rather than by repeated doubling.
    curl_off_t announced = -1;
    curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (t.keep && announced > 0 && static_cast<std::size_t>(announced) <= t.max_body) {
      t.body.reserve(static_cast<std::size_t>(announced));
    }
  }
  if (!t.keep) return n;
  if (t.body.size() + n > t.max_body) {
    t.body.clear();
    return 0;  // stop reading: an oversized body counts as empty
  }
  t.body.append(data, n);
  return n;
}

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string transport_text(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

curl_slist* build_headers(std::span<const CloudHttpHeader> headers, bool with_content_type) {
  curl_slist* list = nullptr;
  std::string line;
  for (const auto& h : headers) {
    if (!with_content_type && curl_strequal(std::string(h.name).c_str(), "Content-Type")) continue;
    line.assign(h.name).append(": ").append(h.value);
    list = curl_slist_append(list, line.c_str());
  }
  // A large POST must never wait for "100-continue".
  list = curl_slist_append(list, "Expect:");
  return list;
}

}  // namespace

CloudHttpOutcome perform_cloud_http_request(const CloudHttpRequest& request) {
  auto& process = CurlProcessState::get();
  CloudHttpOutcome outcome;
  std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
  if (!handle) {
    outcome.transport_error = "could not create an HTTP client";
    return outcome;
  }
  CURL* h = handle.get();
  char error_text[CURL_ERROR_SIZE];
  Transfer transfer{h, request.answer, request.max_answer_bytes, {}, false, false};

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, process.share());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // The trust store is parsed once per process and handed to every TLS context.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &install_trust_store);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, process.trust_store());

  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::string url(request.wire_url);
  std::string method(request.method);
  bool send_body = method != "GET";

  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<curl_slist, ListDeleter> headers(build_headers(request.headers, send_body));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (!send_body) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data() != nullptr ? request.body.data() : "");
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.transport_error = "Timeout was reached";
      return outcome;
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(left.count(), 30000)));

    error_text[0] = '\0';
    transfer.body.clear();
    transfer.decided = false;
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
      if (status <= 0) {
        outcome.transport_error = transport_text(code, error_text);
        return outcome;
      }
      // The status line arrived but the body did not come in full: it counts as empty.
      outcome.status = static_cast<std::uint16_t>(status);
      return outcome;
    }
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (is_redirect(status) && location != nullptr) {
      if (redirects == kMaxCloudRedirects) {
        outcome.transport_error = "Maximum (5) redirects followed";
        return outcome;
      }
      if (!same_origin_redirect_allowed(url, location)) {
        outcome.transport_error = "redirect to another origin refused";
        return outcome;
      }
      url = location;
      // As browsers and libcurl do: 303 always, and 301/302 after a POST, continue as GET.
      if ((status == 303 && method != "GET") || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        send_body = false;
      }
      continue;
    }
    outcome.status = static_cast<std::uint16_t>(status);
    outcome.body = std::move(transfer.body);
    return outcome;
  }
}

}  // namespace velk::daemon::cloud
