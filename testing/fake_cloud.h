#pragma once
// A fake of the cloud's device API: an HTTP server on 127.0.0.1 in its own thread. It records
// every request, checks the device signature (over the path as received) against the
// credentials it issued, and answers
// from per-route scripts, with a sensible default for every endpoint.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fake_tunnel_listing.h"

namespace velk::testing {

class FakeTunnelBroker;

struct FakeCloudResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // left out when empty
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;                               // body sent gzip-encoded
  std::chrono::milliseconds delay_before_headers{0};
  bool stall_after_headers = false;  // status line and headers, then nothing until release_stalls()/stop
  bool drop_connection = false;      // the request is read, then the connection closed unanswered
  std::size_t filler_body_bytes = 0;  // a body of this many bytes: `body`, then 'x' bytes
  // A chunked body in these pieces in place of `body`. With `chunks_on_release` piece i goes out
  // only once release_stalls() has been called i + 1 times since the request arrived.
  std::vector<std::string> chunks;
  bool chunks_on_release = false;
  bool endless_body = false;  // chunked 'x' pieces until the client goes away
  bool echo_request = false;  // the body: the request's "X-" header lines, a blank line, its body

  static FakeCloudResponse json(int status, std::string body);
  static FakeCloudResponse empty(int status);
  static FakeCloudResponse redirect(int status, std::string location);
  static FakeCloudResponse dropped();
  static FakeCloudResponse stalled(int status);
  static FakeCloudResponse oversized(int status, std::size_t bytes);
  // `head`, then 'x' bytes up to `bytes` in all: the first bytes of an answer of any size.
  static FakeCloudResponse padded(int status, std::string head, std::size_t bytes);
  static FakeCloudResponse streamed(int status, std::vector<std::string> chunks);  // on release
  static FakeCloudResponse endless(int status);
  static FakeCloudResponse echo(int status);  // a cloud or proxy that echoes what it was sent
};

struct FakeCloudRequest {
  std::string method;
  std::string target;  // as received
  std::string path;    // target without its query, percent-decoded
  std::string raw_path;  // target without its query, as received (the path the signature covers)
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::string raw_head;  // request line and headers exactly as received
  std::string route;  // "POST /api/v1/devices/{}/telemetry", or empty when no route matched
  std::vector<std::string> route_values;  // the route's "{}" segments, each percent-decoded
  // Device routes only: whether credential and signature verified.
  std::optional<bool> signature_valid;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first one
  std::vector<std::string> header_names() const;
};

// A claimed gateway turn as the fake hands it out behind "claim-next".
struct FakeGatewayTurn {
  std::string id = "t1";
  std::string session_id = "S";
  std::string device_id;  // empty: the device that claims
  std::string content = "Hi";
  std::optional<std::string> ondrel_session_id;
  std::optional<std::string> ondrel_run_id;
  std::optional<std::string> approval_choice;
  std::optional<std::string> conversation_history_json;  // a JSON array, as text
  std::string model_provider;
  std::string model_name;
  std::optional<std::string> context;
  std::optional<std::string> operation_id;  // of the claim answer

  std::string claim_answer(std::string_view claiming_device) const;  // {"turn": {...}, ...}
};

class FakeCloud {
 public:
  // Listens on 127.0.0.1 at `port` (0: any free port) until destroyed.
  explicit FakeCloud(std::uint16_t port = 0);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // Route keys are "METHOD path", the path either a template of the device API ("{}" for an
  // id) or a literal path. script() answers the next matching request once (queued in order);
  // set_default() answers every request on the route that no script claims.
  void script(std::string route, FakeCloudResponse response);
  void set_default(std::string route, FakeCloudResponse response);
  // The same with an answer the caller keeps too: a body of megabytes is not copied.
  void set_default(std::string route, std::shared_ptr<const FakeCloudResponse> response);
  // Asked first for each request on the route (after the signature check): an answer, or none
  // to fall through to the scripts and defaults.
  void answer_when(std::string route, std::function<std::optional<FakeCloudResponse>(const FakeCloudRequest&)> answer);

  // Gateway turns. queue_gateway_turn() answers the next ordinary claim with the turn.
  // Approval-only claims ("approvalOnly": true) are answered 204 from hold_approval_claims() on,
  // until answer_approval_claims() gives the turn (with its "approvalChoice", or another turn or
  // run id) that every later one gets; ordinary claims keep their queue meanwhile.
  static constexpr std::string_view kClaimTurnRoute = "POST /api/v1/devices/{}/gateway-turns/claim-next";
  void queue_gateway_turn(FakeGatewayTurn turn);
  void hold_approval_claims();
  void answer_approval_claims(FakeGatewayTurn turn);

  // The access key that registration must carry in "X-Velk-Prototype-Access".
  void set_prototype_access_key(std::string key);
  std::string prototype_access_key() const;

  // Credentials the fake accepts on signed routes.
  std::string issue_credential();           // a fresh random one
  void add_credential(std::string credential);  // a chosen one
  void revoke_credential(const std::string& credential);
  // Revokes every accepted credential; the next claim-token exchange hands out a new one,
  // which is returned here.
  std::string rotate_credentials();
  // The status that unknown and revoked credentials get: 401 unless set (403, say).
  void set_rejection_status(int status);
  // With false, signed routes skip the signature check (signature_valid stays empty).
  void set_verify_signatures(bool verify);
  // Request bodies are recorded (and answered from) only up to this many bytes, the rest read and
  // dropped: for benchmarks that post megabytes the fake has no use for.
  void keep_request_bodies_up_to(std::size_t bytes);

  std::vector<FakeCloudRequest> requests() const;
  std::vector<FakeCloudRequest> requests_on(std::string_view route) const;
  std::size_t request_count(std::string_view route) const;
  void clear_requests();
  void on_request(std::function<void(const FakeCloudRequest&)> observer);  // called as each one arrives

  // Ends every stall_after_headers answer (the connection is closed) and lets the next piece of
  // every streamed answer go.
  void release_stalls();

  // When the fake wrote each answer's head (status line and headers; with the body unless that is
  // held back or chunked), and each piece of a chunked body, in order: a test of a client's limit
  // tells from these, apart from what the client made of them, whether its set-up came late.
  std::vector<std::chrono::steady_clock::time_point> heads_sent() const;
  std::vector<std::chrono::steady_clock::time_point> pieces_sent() const;

  // Answers that broke off because the client went away (an endless body, say), and a wait
  // until there are at least `count` of them; false when the time runs out first.
  std::size_t abandoned_answers() const;
  bool wait_for_abandoned_answers(std::size_t count, std::chrono::milliseconds timeout) const;

  // Requests whose path starts with `prefix` are served as if it were not there (a base URL
  // with a path of its own); signed routes check the path without it.
  void set_path_prefix(std::string prefix);

  // The device's active tunnels, which kTunnelsRoute lists when no answerer, script or default
  // claims a request: the applications listed and not unlisted since. With a listing lag, each
  // change (also one made by an accepted report) shows only once `lag` has passed since it was
  // made and `stale_listings` listings were answered after it, in the order the changes were made,
  // as a cloud whose listing reads from replicas that lag its primary. The lag holds for the
  // changes made after it was set.
  static constexpr std::string_view kTunnelsRoute = "GET /api/v1/devices/{}/tunnels";
  void set_listing_lag(std::chrono::milliseconds lag, std::size_t stale_listings = 0);
  void list_tunnel(std::string application_id, std::string project_slug);
  void unlist_tunnel(std::string application_id);
  // Unlists the application once the cloud accepts (answers 2xx) a report of job `job_id`, as it
  // does for an unpublish or a delete.
  void unlist_on_accepted_report(std::string job_id, std::string application_id);
  // The listings answered from these tunnels, in order.
  std::vector<FakeTunnelListingAnswer> tunnel_listings() const;

  // The tunnel broker behind the upgrade route kTunnelConnectRoute. The route is signed like
  // the device API over its path with the query; a refused signature is answered 401, a
  // scripted answer on the route is sent as usual, and otherwise the broker takes the connection.
  FakeTunnelBroker& tunnel_broker();
  static constexpr std::string_view kTunnelConnectRoute = "GET /api/v1/tunnel/devices/{}/connect";

  // The route key of the credential exchange that registration answers point at.
  static constexpr std::string_view kExchangeRoute = "POST /api/v1/devices/{}/credentials/exchange";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
