#include "testing/fake_cloud.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include "daemon/foundation/text.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/gzip.h"
#include "testing/loopback_server.h"

namespace velk::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

FakeCloudResponse FakeCloudResponse::json(int status, std::string body) {
  FakeCloudResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
FakeCloudResponse FakeCloudResponse::empty(int status) {
  FakeCloudResponse r;
  r.status = status;
  r.content_type.clear();
  return r;
}
FakeCloudResponse FakeCloudResponse::redirect(int status, std::string location) {
  FakeCloudResponse r = empty(status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}
FakeCloudResponse FakeCloudResponse::dropped() {
  FakeCloudResponse r;
  r.drop_connection = true;
  return r;
}
FakeCloudResponse FakeCloudResponse::stalled(int status) {
  FakeCloudResponse r = json(status, "{\"never\":\"sent\"}");
  r.stall_after_headers = true;
  return r;
}
FakeCloudResponse FakeCloudResponse::oversized(int status, std::size_t bytes) {
  FakeCloudResponse r = json(status, "");
  r.filler_body_bytes = bytes;
  return r;
}
FakeCloudResponse FakeCloudResponse::padded(int status, std::string head, std::size_t bytes) {
  FakeCloudResponse r = json(status, std::move(head));
  r.filler_body_bytes = std::max(bytes, r.body.size());
  return r;
}
FakeCloudResponse FakeCloudResponse::streamed(int status, std::vector<std::string> chunks) {
  FakeCloudResponse r = json(status, "");
  r.content_type = "text/event-stream";
  r.chunks = std::move(chunks);
  r.chunks_on_release = true;
  return r;
}
FakeCloudResponse FakeCloudResponse::endless(int status) {
  FakeCloudResponse r = json(status, "");
  r.content_type = "text/event-stream";
  r.endless_body = true;
  return r;
}
FakeCloudResponse FakeCloudResponse::echo(int status) {
  FakeCloudResponse r = json(status, "");
  r.content_type = "text/plain";
  r.echo_request = true;
  return r;
}

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    parts.emplace_back(path.substr(pos, end - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

std::string hex_upper(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The cloud's own check, written independently of the daemon's signer.
std::string expected_signature(std::string_view credential, std::string_view method, std::string_view path,
                               std::string_view body, std::string_view nonce, std::string_view timestamp) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  std::string text = upper_ascii(trim_ascii(method));
  text += '\n';
  text += trim_ascii(path);
  text += '\n';
  text += hex_upper(digest, sizeof digest);
  text += '\n';
  text += trim_ascii(nonce);
  text += '\n';
  text += trim_ascii(timestamp);
  const auto key = trim_ascii(credential);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return hex_upper(mac, len);
}

std::string random_hex(std::size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::string out;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes * 2; ++i) out.push_back(kDigits[rng() & 15]);
  return out;
}

constexpr const char* kIso = "2024-01-01T00:00:00Z";
constexpr std::string_view kJobStatusRoute = "POST /api/v1/devices/{}/jobs/{}/device-status";

struct RouteTemplate {
  std::string key;  // "METHOD /path/{}/..."
  std::string method;
  std::vector<std::string> segments;
  bool device_signed;
  bool signs_target = false;  // the signed path is the target as sent, query included
};

RouteTemplate make_template(std::string key, bool device_signed, bool signs_target = false) {
  const auto space = key.find(' ');
  RouteTemplate t{key, key.substr(0, space), split_path(std::string_view(key).substr(space + 1)), device_signed,
                  signs_target};
  return t;
}

const std::vector<RouteTemplate>& known_routes() {
  static const std::vector<RouteTemplate> routes = [] {
    std::vector<RouteTemplate> r;
    r.push_back(make_template("POST /api/v1/devices/register", false));
    r.push_back(make_template(std::string(FakeCloud::kExchangeRoute), false));
    for (const char* key : {
             "POST /api/v1/devices/{}/telemetry",
             "POST /api/v1/devices/{}/jobs/claim-next",
             "POST /api/v1/devices/{}/jobs/{}/device-status",
             "POST /api/v1/devices/{}/support-bundles/ingest",
             "POST /api/v1/devices/{}/gateway-turns/claim-next",
             "POST /api/v1/devices/{}/gateway-turns/{}/chunks",
             "POST /api/v1/devices/{}/gateway-turns/{}/complete",
             "GET /api/v1/devices/{}/gateway-turns/{}/signals",
             "PUT /api/v1/devices/{}/gateway-turns/{}/ondrel-run-id",
             "POST /api/v1/devices/{}/ondrel/sessions/sync",
             "GET /api/v1/devices/{}/tunnels",
             "POST /api/v1/devices/{}/shell-sessions/claim-next",
             "POST /api/v1/devices/{}/shell-sessions/{}/chunks",
             "POST /api/v1/devices/{}/shell-sessions/{}/state",
             "POST /api/v1/devices/{}/files/operations/claim-next",
             "POST /api/v1/devices/{}/files/operations/{}/complete",
         }) {
      r.push_back(make_template(key, true));
    }
    r.push_back(make_template(std::string(FakeCloud::kTunnelConnectRoute), true, true));
    return r;
  }();
  return routes;
}

// The matched template with the values of its "{}" segments. The path is split as sent, so a
// value holding an encoded "/" stays one segment; the values come back decoded.
std::optional<std::pair<const RouteTemplate*, std::vector<std::string>>> match_route(std::string_view method,
                                                                                    std::string_view raw_path) {
  const auto parts = split_path(raw_path);
  for (const auto& t : known_routes()) {
    if (t.method != method || t.segments.size() != parts.size()) continue;
    std::vector<std::string> values;
    bool ok = true;
    for (std::size_t i = 0; i < parts.size() && ok; ++i) {
      if (t.segments[i] == "{}") {
        ok = !parts[i].empty();
        values.push_back(percent_decode(parts[i]));
      } else {
        ok = t.segments[i] == parts[i];
      }
    }
    if (ok) return std::pair{&t, std::move(values)};
  }
  return std::nullopt;
}

}  // namespace

std::string FakeGatewayTurn::claim_answer(std::string_view claiming_device) const {
  using nlohmann::json;
  json turn = {{"id", id},
               {"sessionId", session_id},
               {"deviceId", device_id.empty() ? std::string(claiming_device) : device_id},
               {"state", "claimed"},
               {"content", content},
               {"createdAtIso", kIso},
               {"updatedAtIso", kIso},
               {"modelProvider", model_provider},
               {"modelName", model_name}};
  if (ondrel_session_id) turn["ondrelSessionId"] = *ondrel_session_id;
  if (ondrel_run_id) turn["ondrelRunId"] = *ondrel_run_id;
  if (approval_choice) turn["approvalChoice"] = *approval_choice;
  if (conversation_history_json) turn["conversationHistory"] = json::parse(*conversation_history_json);
  if (context) turn["context"] = *context;
  json answer = {{"turn", turn}};
  if (operation_id) answer["operationId"] = *operation_id;
  return answer.dump();
}

std::optional<std::string> FakeCloudRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (daemon::foundation::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> FakeCloudRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

struct FakeCloud::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::uint64_t stall_release = 0;
  std::size_t abandoned = 0;
  std::vector<std::chrono::steady_clock::time_point> heads_sent;
  std::vector<std::chrono::steady_clock::time_point> pieces_sent;

  std::map<std::string, std::deque<FakeCloudResponse>> scripts;
  // Shared with the answers in flight: a default of megabytes is not copied for each request.
  std::map<std::string, std::shared_ptr<const FakeCloudResponse>> defaults;
  std::map<std::string, std::function<std::optional<FakeCloudResponse>(const FakeCloudRequest&)>> answerers;
  bool approval_claims_held = false;
  std::optional<FakeGatewayTurn> approval_turn;
  int rejection_status = 401;
  std::string access_key = "fake-prototype-access-key";
  std::set<std::string> credentials;
  std::set<std::string> revoked;
  std::optional<std::string> rotated;
  bool verify = true;
  std::size_t body_keep = SIZE_MAX;
  std::map<std::string, std::string> claim_tokens;  // token -> device id
  std::uint64_t next_device = 1;
  std::vector<FakeCloudRequest> requests;
  std::function<void(const FakeCloudRequest&)> observer;
  std::string path_prefix;
  FakeTunnelListing tunnels;
  FakeTunnelBroker broker;
  std::optional<LoopbackServer> server;  // last: stopped before the state it serves goes

  // Waits until `deadline`, or until a release after generation `release`; false when stopping.
  bool wait_until(std::chrono::steady_clock::time_point deadline, bool until_release, std::uint64_t release = 0) {
    std::unique_lock lock(mu);
    auto woken = [&] { return stopping || (until_release && stall_release != release); };
    if (until_release) {
      cv.wait(lock, woken);
    } else {
      cv.wait_until(lock, deadline, woken);
    }
    return !stopping;
  }

  // Waits until release_stalls() has been called `target` times in all; false when stopping.
  bool wait_for_release(std::uint64_t target) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || stall_release >= target; });
    return !stopping;
  }

  void note_sent(std::vector<std::chrono::steady_clock::time_point>& sent) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    sent.push_back(now);
  }

  void note_abandoned() {
    {
      std::lock_guard lock(mu);
      ++abandoned;
    }
    cv.notify_all();
  }

  // A chunked body: each piece from `next_piece` until it gives none.
  bool write_chunked(tcp::socket& socket, http::response<http::string_body>& res,
                     const std::function<std::optional<std::string>()>& next_piece) {
    res.chunked(true);
    beast::error_code ec;
    http::response_serializer<http::string_body> sr(res);
    http::write_header(socket, sr, ec);
    if (!ec) note_sent(heads_sent);
    while (!ec) {
      auto piece = next_piece();
      if (!piece) break;
      asio::write(socket, http::make_chunk(asio::buffer(*piece)), ec);
      if (!ec) note_sent(pieces_sent);
    }
    if (!ec) asio::write(socket, http::make_chunk_last(), ec);
    if (ec) note_abandoned();
    return !ec;
  }

  // A request body kept up to `keep` bytes.
  struct KeptBody {
    std::string text;
    std::size_t keep = SIZE_MAX;
  };
  // Its reader appends, where Beast's string body resizes first and so writes every byte of a
  // body of megabytes twice.
  struct KeptStringBody {
    using value_type = KeptBody;
    class reader {
     public:
      template <bool isRequest, class Fields>
      reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
      void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
        if (length) body_.text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.keep)));
        ec = {};
      }
      template <class Buffers>
      std::size_t put(const Buffers& buffers, beast::error_code& ec) {
        std::size_t n = 0;
        for (const auto b : beast::buffers_range_ref(buffers)) {
          const std::size_t room = body_.keep - std::min(body_.keep, body_.text.size());
          body_.text.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
          n += b.size();
        }
        ec = {};
        return n;
      }
      void finish(beast::error_code& ec) { ec = {}; }

     private:
      value_type& body_;
    };
  };

  void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<KeptStringBody> parser;
      parser.body_limit(256 * 1024 * 1024);
      {
        std::lock_guard lock(mu);
        parser.get().body().keep = body_keep;
      }
      beast::error_code ec;
      std::string raw_head = read_raw_head(socket, buffer, ec);
      if (ec) break;
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      auto request = parser.release();
      FakeCloudRequest recorded;
      recorded.raw_head = std::move(raw_head);
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      const auto query = recorded.target.find('?');
      recorded.raw_path = recorded.target.substr(0, query);
      recorded.path = percent_decode(recorded.raw_path);
      {
        std::lock_guard lock(mu);
        if (!path_prefix.empty() && recorded.path.starts_with(path_prefix)) {
          recorded.path.erase(0, path_prefix.size());
        }
        if (!path_prefix.empty() && recorded.raw_path.starts_with(path_prefix)) {
          recorded.raw_path.erase(0, path_prefix.size());
        }
      }
      for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = std::move(request.body().text);
      const bool keep_alive = request.keep_alive();
      std::uint64_t release = 0;
      bool to_broker = false;
      auto response = answer(recorded, release, to_broker);
      if (to_broker) {
        broker.serve_upgrade(socket.native_handle(), recorded);
        break;
      }
      if (response->echo_request) {
        auto echoed = std::make_shared<FakeCloudResponse>(*response);
        echoed->body = echo_of(recorded);
        response = std::move(echoed);
      }
      if (!respond(socket, *response, release)) break;
      if (!keep_alive) break;
    }
  }

  bool respond(tcp::socket& socket, const FakeCloudResponse& r, std::uint64_t release) {
    if (r.delay_before_headers.count() > 0 &&
        !wait_until(std::chrono::steady_clock::now() + r.delay_before_headers, false)) {
      return false;
    }
    if (r.drop_connection) return false;
    beast::error_code ec;
    if (r.status == 204 && !r.body.empty()) {
      // A 204 that carries a body anyway; Beast refuses to write one.
      const std::string raw = "HTTP/1.1 204 No Content\r\nContent-Type: " + r.content_type +
                              "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
      asio::write(socket, asio::buffer(raw), ec);
      if (!ec) note_sent(heads_sent);
      return false;
    }
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(r.status));
    res.version(11);
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    if (r.filler_body_bytes > 0) {
      res.content_length(r.filler_body_bytes);
      http::response_serializer<http::string_body> sr(res);
      http::write_header(socket, sr, ec);
      if (!ec) note_sent(heads_sent);
      if (!ec) asio::write(socket, asio::buffer(r.body), ec);
      const std::string chunk(64 * 1024, 'x');
      std::size_t left = r.filler_body_bytes - std::min(r.filler_body_bytes, r.body.size());
      while (!ec && left > 0) {
        const auto n = std::min(left, chunk.size());
        asio::write(socket, asio::buffer(chunk.data(), n), ec);
        left -= n;
      }
      return !ec;
    }
    if (r.endless_body) {
      const std::string filler(64 * 1024, 'x');
      return write_chunked(socket, res, [&]() -> std::optional<std::string> { return filler; });
    }
    if (!r.chunks.empty()) {
      std::size_t next = 0;
      return write_chunked(socket, res, [&]() -> std::optional<std::string> {
        if (next == r.chunks.size()) return std::nullopt;
        if (r.chunks_on_release && !wait_for_release(release + next + 1)) return std::nullopt;
        return r.chunks[next++];
      });
    }
    if (!r.gzip && !r.stall_after_headers) {
      // Sent from where it lies: a body of megabytes is not copied for each request.
      http::response<http::span_body<const char>> plain(std::move(res.base()));
      plain.body() = {r.body.data(), r.body.size()};
      plain.prepare_payload();
      http::write(socket, plain, ec);
      if (!ec) note_sent(heads_sent);
      return !ec;
    }
    res.body() = r.gzip ? gzip_compress(r.body) : r.body;
    if (r.gzip) res.set(http::field::content_encoding, "gzip");
    res.prepare_payload();
    if (r.stall_after_headers) {
      http::response_serializer<http::string_body> sr(res);
      http::write_header(socket, sr, ec);
      if (!ec) note_sent(heads_sent);
      if (!ec) wait_until({}, true, release);
      return false;
    }
    http::write(socket, res, ec);
    if (!ec) note_sent(heads_sent);
    return !ec;
  }

  static std::string echo_of(const FakeCloudRequest& request) {
    std::string text;
    for (const auto& [name, value] : request.headers) {
      if (name.size() > 2 && (name[0] == 'X' || name[0] == 'x') && name[1] == '-') text += name + ": " + value + "\n";
    }
    return text + "\n" + request.body;
  }

  // `release` gets the stall generation as the request arrives, so a release_stalls() made any
  // time after that (even before the headers go out) ends this answer's stall.
  std::shared_ptr<const FakeCloudResponse> answer(FakeCloudRequest& recorded, std::uint64_t& release,
                                                  bool& to_broker) {
    std::unique_lock lock(mu);
    release = stall_release;
    const auto matched = match_route(recorded.method, recorded.raw_path);
    const std::string literal_key = recorded.method + " " + recorded.path;
    recorded.route = matched ? matched->first->key : std::string();
    if (matched) recorded.route_values = matched->second;
    std::optional<FakeCloudResponse> refusal;
    if (matched && matched->first->device_signed && verify) {
      const auto credential = recorded.header("X-Velk-Device-Credential").value_or("");
      const bool known = credentials.contains(credential) && !revoked.contains(credential);
      // The path as it arrived, byte for byte: what reached the wire is what must have been signed.
      std::string signed_path = recorded.raw_path;
      if (matched->first->signs_target) {
        signed_path = recorded.target;
        if (!path_prefix.empty() && signed_path.starts_with(path_prefix)) signed_path.erase(0, path_prefix.size());
      }
      const bool signed_ok =
          known && recorded.header("X-Velk-Device-Signature").value_or("") ==
                       expected_signature(credential, recorded.method, signed_path, recorded.body,
                                          recorded.header("X-Velk-Device-Nonce").value_or(""),
                                          recorded.header("X-Velk-Device-Timestamp").value_or(""));
      recorded.signature_valid = signed_ok;
      if (!known) {
        refusal = FakeCloudResponse::json(rejection_status, R"({"error":"unknown or revoked device credential"})");
      } else if (!signed_ok) {
        refusal = FakeCloudResponse::json(401, R"({"error":"invalid device signature"})");
      }
    }
    // The log takes the request over: a body of megabytes is not copied. The caller gets it back
    // only where it still needs it (an upgrade, an echo, an observer).
    requests.push_back(std::move(recorded));
    const FakeCloudRequest& request = requests.back();
    auto observe = observer;
    const auto hand_back = [&](const FakeCloudResponse& response) {
      if (observe || to_broker || response.echo_request) recorded = request;
    };
    if (refusal) {
      hand_back(*refusal);
      lock.unlock();
      if (observe) observe(recorded);
      return std::make_shared<const FakeCloudResponse>(std::move(*refusal));
    }
    std::shared_ptr<const FakeCloudResponse> response;
    if (auto conditional = conditional_answer(request, matched ? matched->second : std::vector<std::string>{})) {
      response = std::make_shared<const FakeCloudResponse>(std::move(*conditional));
    }
    const std::string* keys[] = {&literal_key, &request.route};
    for (const std::string* key : keys) {
      if (response) break;
      if (key->empty()) continue;
      if (auto it = scripts.find(*key); it != scripts.end() && !it->second.empty()) {
        response = std::make_shared<const FakeCloudResponse>(std::move(it->second.front()));
        it->second.pop_front();
        break;
      }
      if (auto it = defaults.find(*key); it != defaults.end()) {
        response = it->second;
        break;
      }
    }
    if (!response && matched && matched->first->key == FakeCloud::kTunnelConnectRoute) {
      to_broker = true;
      response = std::make_shared<const FakeCloudResponse>(FakeCloudResponse::empty(101));
    }
    if (!response) {
      response = std::make_shared<const FakeCloudResponse>(
          matched ? builtin_answer(request, matched->first->key, matched->second)
                  : FakeCloudResponse::json(404, R"({"error":"not found"})"));
    }
    if (request.route == kJobStatusRoute && response->status / 100 == 2 && request.route_values.size() == 2) {
      tunnels.accepted_report(request.route_values[1]);
    }
    hand_back(*response);
    lock.unlock();
    if (observe) observe(recorded);
    return response;
  }

  // The answerers' and the approval hold's answer, if any. Called with `mu` held.
  std::optional<FakeCloudResponse> conditional_answer(const FakeCloudRequest& request,
                                                      const std::vector<std::string>& values) {
    if (auto it = answerers.find(request.route); it != answerers.end()) {
      if (auto answer = it->second(request)) return answer;
    }
    if (request.route != FakeCloud::kClaimTurnRoute || !approval_claims_held) return std::nullopt;
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || body.value("approvalOnly", false) != true) return std::nullopt;
    if (!approval_turn) return FakeCloudResponse::empty(204);
    return FakeCloudResponse::json(200, approval_turn->claim_answer(values.empty() ? "" : values[0]));
  }

  // The cloud's usual answers. Called with `mu` held.
  FakeCloudResponse builtin_answer(const FakeCloudRequest& request, const std::string& route,
                                   const std::vector<std::string>& values) {
    using nlohmann::json;
    const std::string device = values.empty() ? std::string() : values[0];
    if (route == "POST /api/v1/devices/register") {
      if (request.header("X-Velk-Prototype-Access").value_or("") != access_key) {
        return FakeCloudResponse::json(401, R"({"error":"invalid prototype access key"})");
      }
      const json body = json::parse(request.body, nullptr, false);
      const std::string id = "device-" + std::to_string(next_device++);
      const std::string token = "claim-token-" + random_hex(8);
      claim_tokens[token] = id;
      json answer = {{"deviceId", id},
                     {"deviceName", body.is_object() ? body.value("deviceName", "device") : "device"},
                     {"claimCode", "CLAIM-" + id},
                     {"claimState", "unclaimed"},
                     {"registeredAtIso", kIso},
                     {"claimToken", token},
                     {"credentialExchangePath", "/api/v1/devices/" + id + "/credentials/exchange"}};
      return FakeCloudResponse::json(201, answer.dump());
    }
    if (route == FakeCloud::kExchangeRoute) {
      const json body = json::parse(request.body, nullptr, false);
      const std::string token = body.is_object() ? body.value("claimToken", "") : "";
      const auto it = claim_tokens.find(token);
      if (it == claim_tokens.end() || it->second != device) {
        return FakeCloudResponse::json(401, R"({"error":"unknown claim token"})");
      }
      std::string credential = rotated ? *std::exchange(rotated, std::nullopt) : "cred-" + random_hex(16);
      credentials.insert(credential);
      json answer = {{"deviceId", device},
                     {"deviceCredential", credential},
                     {"credentialHeaderName", "X-Velk-Device-Credential"},
                     {"issuedAtIso", kIso}};
      return FakeCloudResponse::json(200, answer.dump());
    }
    if (route == "POST /api/v1/devices/{}/telemetry") {
      json answer = {{"deviceId", device},     {"acceptedAtIso", kIso},   {"latestHealth", "healthy"},
                     {"queuedJobCount", 0},    {"queuedTurnCount", 0}};
      return FakeCloudResponse::json(200, answer.dump());
    }
    if (route == kJobStatusRoute) {
      const json body = json::parse(request.body, nullptr, false);
      json answer = {{"id", values[1]},
                     {"deviceId", device},
                     {"actionKind", "restart-service"},
                     {"state", body.is_object() ? body.value("state", "succeeded") : "succeeded"},
                     {"progressPercent", 100},
                     {"createdAtIso", kIso},
                     {"updatedAtIso", kIso},
                     {"summary", body.is_object() ? body.value("summary", "") : ""}};
      return FakeCloudResponse::json(200, answer.dump());
    }
    if (route == "POST /api/v1/devices/{}/support-bundles/ingest") {
      return FakeCloudResponse::json(200, R"({"accepted":true})");
    }
    if (route == FakeCloud::kTunnelsRoute) return FakeCloudResponse::json(200, tunnels.answer());
    // Claims with nothing queued, signals with nothing pending, and every no-content row.
    return FakeCloudResponse::empty(204);
  }
};

FakeCloud::FakeCloud(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->server.emplace(port, [this](tcp::socket& socket) { impl_->serve(socket); });
}

FakeCloud::~FakeCloud() {
  impl_->broker.stop();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
}

std::uint16_t FakeCloud::port() const { return impl_->server->port(); }
std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeCloud::script(std::string route, FakeCloudResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(route)].push_back(std::move(response));
}
void FakeCloud::set_default(std::string route, FakeCloudResponse response) {
  set_default(std::move(route), std::make_shared<const FakeCloudResponse>(std::move(response)));
}
void FakeCloud::set_default(std::string route, std::shared_ptr<const FakeCloudResponse> response) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[std::move(route)] = std::move(response);
}
void FakeCloud::answer_when(std::string route,
                            std::function<std::optional<FakeCloudResponse>(const FakeCloudRequest&)> answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answerers[std::move(route)] = std::move(answer);
}
void FakeCloud::queue_gateway_turn(FakeGatewayTurn turn) {
  script(std::string(kClaimTurnRoute), FakeCloudResponse::json(200, turn.claim_answer("device-1")));
}
void FakeCloud::hold_approval_claims() {
  std::lock_guard lock(impl_->mu);
  impl_->approval_claims_held = true;
  impl_->approval_turn.reset();
}
void FakeCloud::answer_approval_claims(FakeGatewayTurn turn) {
  std::lock_guard lock(impl_->mu);
  impl_->approval_claims_held = true;
  impl_->approval_turn = std::move(turn);
}
void FakeCloud::set_rejection_status(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->rejection_status = status;
}
void FakeCloud::set_prototype_access_key(std::string key) {
  std::lock_guard lock(impl_->mu);
  impl_->access_key = std::move(key);
}
std::string FakeCloud::prototype_access_key() const {
  std::lock_guard lock(impl_->mu);
  return impl_->access_key;
}
std::string FakeCloud::issue_credential() {
  std::string credential = "cred-" + random_hex(16);
  add_credential(credential);
  return credential;
}
void FakeCloud::add_credential(std::string credential) {
  std::lock_guard lock(impl_->mu);
  impl_->revoked.erase(credential);
  impl_->credentials.insert(std::move(credential));
}
void FakeCloud::revoke_credential(const std::string& credential) {
  std::lock_guard lock(impl_->mu);
  impl_->revoked.insert(credential);
}
std::string FakeCloud::rotate_credentials() {
  std::lock_guard lock(impl_->mu);
  for (const auto& c : impl_->credentials) impl_->revoked.insert(c);
  impl_->rotated = "cred-" + random_hex(16);
  return *impl_->rotated;
}
void FakeCloud::keep_request_bodies_up_to(std::size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->body_keep = bytes;
}

void FakeCloud::set_verify_signatures(bool verify) {
  std::lock_guard lock(impl_->mu);
  impl_->verify = verify;
}
std::vector<FakeCloudRequest> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::vector<FakeCloudRequest> FakeCloud::requests_on(std::string_view route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeCloudRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.route == route || r.method + " " + r.path == route) out.push_back(r);
  }
  return out;
}
std::size_t FakeCloud::request_count(std::string_view route) const { return requests_on(route).size(); }
void FakeCloud::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}
void FakeCloud::on_request(std::function<void(const FakeCloudRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}
std::vector<std::chrono::steady_clock::time_point> FakeCloud::heads_sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heads_sent;
}
std::vector<std::chrono::steady_clock::time_point> FakeCloud::pieces_sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pieces_sent;
}

std::size_t FakeCloud::abandoned_answers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->abandoned;
}
bool FakeCloud::wait_for_abandoned_answers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->abandoned >= count; });
}

void FakeCloud::set_path_prefix(std::string prefix) {
  std::lock_guard lock(impl_->mu);
  impl_->path_prefix = std::move(prefix);
}

void FakeCloud::set_listing_lag(std::chrono::milliseconds lag, std::size_t stale_listings) {
  std::lock_guard lock(impl_->mu);
  impl_->tunnels.set_lag(lag, stale_listings);
}
void FakeCloud::list_tunnel(std::string application_id, std::string project_slug) {
  std::lock_guard lock(impl_->mu);
  impl_->tunnels.list(std::move(application_id), std::move(project_slug));
}
void FakeCloud::unlist_tunnel(std::string application_id) {
  std::lock_guard lock(impl_->mu);
  impl_->tunnels.unlist(std::move(application_id));
}
void FakeCloud::unlist_on_accepted_report(std::string job_id, std::string application_id) {
  std::lock_guard lock(impl_->mu);
  impl_->tunnels.unlist_on_accepted_report(std::move(job_id), std::move(application_id));
}
std::vector<FakeTunnelListingAnswer> FakeCloud::tunnel_listings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels.answered();
}

FakeTunnelBroker& FakeCloud::tunnel_broker() { return impl_->broker; }

void FakeCloud::release_stalls() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->stall_release;
  }
  impl_->cv.notify_all();
}

}  // namespace velk::testing
