#include "daemon/gateway/ondrel_api_client.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.h"
#include "daemon/foundation/version.h"
#include "provisioner/api_server_key.h"

namespace velk::daemon::gateway {
namespace {

// The event stream is read piece by piece and never held whole, so it has no cap of its own: the
// line reader caps each line, the stream's deadline its length.
constexpr std::size_t kEventStreamCap = std::numeric_limits<std::size_t>::max();

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::uint16_t port_from(const std::optional<std::string>& text) {
  if (!text) return kOndrelApiDefaultPort;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars takes no sign of its own, so "+-1" and "++1" fail here too.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return kOndrelApiDefaultPort;
  return port;
}

std::string run_url(const OndrelApiServer& server, std::string_view run_id, std::string_view action) {
  return fmt::format("{}/v1/runs/{}/{}", server.base_url, ondrel_run_path_segment(run_id), action);
}

struct Call {
  std::string_view method;  // "POST" or "GET"
  std::string url;
  std::optional<std::string> body;  // POST only
  std::chrono::milliseconds limit;
};

std::string failure_text(const Call& call, std::string_view what) {
  if (call.method == "GET") return fmt::format("Ondrel API server SSE GET to {} failed: {}", call.url, what);
  return fmt::format("Ondrel API server POST to {} failed: {}", call.url, what);
}

// Sends the call and returns the answer with its head read; a status of 400 or more fails.
foundation::Result<foundation::HttpStream> open(const OndrelApiServer& server, const Call& call,
                                                const ApiRunTimings& timings) {
  const std::string authorization = "Bearer " + server.bearer_key;
  std::array<foundation::HttpHeader, 3> headers;
  std::size_t count = 0;
  headers[count++] = {"Authorization", authorization};
  headers[count++] = {"User-Agent", foundation::kUserAgent};
  if (call.body) {
    headers[count++] = {"Content-Type", "application/json"};
  } else {
    headers[count++] = {"Accept", "text/event-stream"};
  }
  foundation::HttpRequest request;
  request.method = call.method;
  request.url = call.url;
  request.headers = std::span<const foundation::HttpHeader>(headers.data(), count);
  if (call.body) request.body = *call.body;
  request.timeout = call.limit;
  request.connect_limit = timings.connect_limit;
  request.redirects = foundation::RedirectPolicy::None;
  if (!call.body) request.answer_cap = kEventStreamCap;
  auto stream = foundation::open_http_stream(request);
  if (!stream) return foundation::fail_message(failure_text(call, stream.error().message));
  if (stream->status() >= 400) {
    return foundation::fail_message(failure_text(call, fmt::format("HTTP status {}", stream->status())));
  }
  return std::move(*stream);
}

foundation::Status post_without_answer(const OndrelApiServer& server, Call call, const ApiRunTimings& timings) {
  auto answer = open(server, call, timings);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};  // the body is not wanted; dropping the answer closes the connection
}

}  // namespace

OndrelApiServer resolve_ondrel_api_server() {
  std::string url = utf8_env("ONDREL_API_SERVER_URL").value_or(std::string(kOndrelApiDefaultUrl));
  while (url.ends_with('/')) url.pop_back();
  const std::uint16_t port = port_from(utf8_env("ONDREL_API_SERVER_PORT"));
  return {fmt::format("{}:{}", url, port), provisioner::ondrel_api_server_key()};
}

std::string ondrel_run_path_segment(std::string_view run_id) {
  if (run_id == ".") return "%2E";
  if (run_id == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(run_id.size());
  for (const char c : run_id) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

foundation::Result<std::string> start_ondrel_run(const OndrelApiServer& server, const common::json::Value& body,
                                                 const ApiRunTimings& timings) {
  const Call call{"POST", server.base_url + "/v1/runs", common::json::dump_compact(body), timings.request_limit};
  auto answer = open(server, call, timings);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto text = answer->read_all();
  if (!text) return foundation::fail_message(failure_text(call, text.error().message));
  auto value = common::json::parse_value(*text);
  if (!value) return foundation::fail_message("Failed to parse Ondrel run response: " + value.error().text);
  if (value->is_object()) {
    if (const auto it = value->find("run_id"); it != value->end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return foundation::fail_message("Ondrel run response missing run_id");
}

foundation::Result<foundation::HttpStream> subscribe_ondrel_run_events(const OndrelApiServer& server,
                                                                       std::string_view run_id,
                                                                       const ApiRunTimings& timings) {
  return open(server, Call{"GET", run_url(server, run_id, "events"), std::nullopt, timings.stream_limit}, timings);
}

foundation::Status post_ondrel_run_approval(const OndrelApiServer& server, std::string_view run_id,
                                            std::string_view choice, const ApiRunTimings& timings) {
  common::json::Value body = common::json::Value::object();
  body["choice"] = std::string(choice);
  return post_without_answer(
      server, Call{"POST", run_url(server, run_id, "approval"), common::json::dump_compact(body), timings.request_limit},
      timings);
}

foundation::Status stop_ondrel_run(const OndrelApiServer& server, std::string_view run_id,
                                   const ApiRunTimings& timings) {
  return post_without_answer(server, Call{"POST", run_url(server, run_id, "stop"), "{}", timings.stop_limit},
                             timings);
}

}  // namespace velk::daemon::gateway
