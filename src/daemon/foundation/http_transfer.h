#pragma once
// One request of the HTTP client (http_client.h) on libcurl: its hops, the head and the body as
// they come.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/http_client.h"

namespace velk::daemon::foundation {

// One request on its own multi handle, driven only from the caller's calls. Each hop of a
// redirect is a fresh easy handle on the same multi handle.
struct HttpStream::Transfer {
  // A transfer that outlives the call which made it (a stream) keeps its own copy of the body;
  // one read whole within that call sends the caller's bytes, which may be tens of megabytes.
  Transfer(const HttpRequest& request, bool own_body);
  ~Transfer();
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
  void detach();
  void end(HttpError error);
  std::optional<HttpError> start_hop();

  // As browsers and libcurl do: 303, and 301/302 after a POST, continue as a GET without body.
  void follow(std::string location);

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

  void collect_result();
  void end_with(CURLcode code);

  // Drives the transfer until body bytes are pending; their count, or 0 once the body has ended.
  HttpResult<std::size_t> await_pending();

  // Lets libcurl hand over the bytes it kept when the reader was behind, and go on receiving.
  void resume();

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
};

}  // namespace velk::daemon::foundation
