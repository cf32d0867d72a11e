#pragma once
// The HTTP/1.1 client that replays tunnelled requests against the application's local server.
// One per tunnel connection: its requests share one pool of keep-alive connections, and the
// client, its connections and its timers all run on the tunnel's one worker context.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/room/budget.h"
#include "tunnel/wire/frame_writer.h"
#include "tunnel/room/process_room.h"

namespace boost::asio {
class io_context;
}

namespace velk::tunnel {

// A body of known length larger than this goes to the broker as it is read (StreamBody), rather
// than being held whole: what a tunnel holds of its large answers is then its window, whatever its
// broker's pace.
inline constexpr std::size_t kStreamedAnswerAbove = 256 * 1024;

struct ForwardingLimits {
  // The client's own limit for a whole request, from the hand-over until the body is read; once
  // the head is in, only the waits for the body's bytes count.
  std::chrono::milliseconds request_limit{30'000};
  // The longest wait for the response head, counted from just after the hand-over; also the
  // longest a request waits for room (below) before it is answered as timed out, and for its place
  // (and its buffers) among those forwarded at once while none of them ends answered.
  std::chrono::milliseconds send_limit{30'000};
  // Requests forwarded at once; a further one waits for one of them to end. Each also needs a
  // place among the forwarding connections of all tunnels (ConnectionPlaces::process()) for a
  // connection it opens, and waits for one under the send limit.
  std::size_t requests_at_once = 64;
  // Answer bytes (as their frames hold them) read and not yet sent; a further answer waits for
  // room before its body is read, its time waiting not counted against the client's own limit.
  std::size_t answer_bytes = 64 * 1024 * 1024;
  // Requests held whole (method, path, query, headers and decoded body, each at its cost below),
  // from their frame until they are answered, and the frames owed to the broker (answers' heads,
  // refusals, timeouts) until they are written; a further request that would pass it is refused
  // at once (hold_request), and past it the tunnel reads no further frame.
  std::size_t request_bytes = 64 * 1024 * 1024;
  // An answer of known length larger than this is streamed when the tunnel can stream it; SIZE_MAX:
  // every answer is held whole.
  std::size_t streamed_above = kStreamedAnswerAbove;
  // The longest a streamed body's rest is waited for in its socket before it is read ahead. Never
  // slower than reading ahead while the rest fits the socket, whose buffer grows to take it.
  std::chrono::milliseconds rest_wait{200};
  // What the answers and the requests above, and the requests forwarded at once (at
  // kForwardedRequestCost), draw on beside their own bounds: a share of what all tunnels hold
  // together. None: the process's (ProcessRoom::process()).
  std::shared_ptr<ProcessRoom> process_room;
};

// What holding a request and the frames owed for it cost on top of their bytes, as measured on
// the daemon (README): a request held until it is answered (its envelope, its local form, the
// exchange and its waits), each header name and each value (as the envelope and the local
// request keep them), and each frame queued for the broker.
inline constexpr std::size_t kHeldRequestCost = 4096;
inline constexpr std::size_t kHeaderNameCost = 128;
inline constexpr std::size_t kHeaderValueCost = 160;
inline constexpr std::size_t kOwedFrameCost = 512;
// An error answer owed (a refusal, a timeout, a failure) is held as a record rather than a frame
// (owed_answers.h): this on top of its request id.
inline constexpr std::size_t kOwedErrorCost = 16;
// What a request forwarded at once holds besides its answer, from its place until its exchange
// ends: its connection's read buffer, filled with the answer's head and first bytes while the
// answer waits for room, and the local server's chunk of the file it sends (both 64 KiB). Taken
// from the tunnel's share of the process's room, waiting for it as an answer does. A pooled
// connection idle between requests keeps both outside the room: the connection places bound it.
inline constexpr std::size_t kForwardedRequestCost = 128 * 1024;

// The longest response body that is relayed.
inline constexpr std::size_t kResponseCap = 8'388'608;

// What a tunnel's budgets may hold drawn on the process's shared pool at once, beyond its part (one
// draw past it only when none is held). However many tunnels draw: a few answers of 1 MiB, the
// buffers of four requests forwarded at once and one request at a time, so many busy tunnels
// together do not hand the pool back and forth for nothing, and flooded ones leave it to the rest.
// While few draw, up to eight answers of 1 MiB and the buffers and held requests of eight forwarded
// at once: a busy tunnel among many idle ones keeps them in flight.
inline constexpr std::size_t kAnswerDrawFloor = 3 * 1024 * 1024;
inline constexpr std::size_t kAnswerDrawCap = 8 * 1024 * 1024;
inline constexpr std::size_t kBufferDrawFloor = 4 * kForwardedRequestCost;
inline constexpr std::size_t kBufferDrawCap = 8 * kForwardedRequestCost;
inline constexpr std::size_t kRequestDrawCap = 256 * 1024;
// Of a tunnel's part of the room, the part over this is its requests' own: answers owed and the
// buffers of requests forwarded fill the rest, so they never keep a request out and the reading
// held up (the broker's pings and close unseen) while its requests are within their bound.
inline constexpr std::size_t kRequestPartDivisor = 16;
inline constexpr int kMaxRedirects = 10;

// What one tunnel's exchanges hold of the process's room: its share, and the budgets of its
// answers read and not yet sent, its requests held whole and the buffers of those forwarded at
// once, all drawing on it.
struct TunnelRooms {
  std::shared_ptr<RoomShare> share;
  std::shared_ptr<Budget> answers;
  std::shared_ptr<Budget> requests;
  std::shared_ptr<Budget> buffers;
};
TunnelRooms join_tunnel_rooms(const ForwardingLimits& limits);

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct LocalRequest {
  std::string method;
  std::string url;  // from build_local_url
  HeaderLines headers;  // names in lower case, in the order they are sent
  std::optional<std::string> body;
  BudgetLease room;  // the request's cost, held until it is answered
};

// Where the body of an answer of known length is read to: a buffer and the body's offset in it,
// asked for once the final head is in and the length is within the cap. The relay puts the body
// inside the frame that carries it.
struct BodyPlace {
  std::string buffer;
  std::size_t offset = 0;
  // Told how many bytes of the body are in `buffer` so far, after each read while more are to
  // come, so work on them can start before the rest is in.
  std::function<void(std::string& buffer, std::size_t have)> progress;
};
using PlaceBody = std::function<BodyPlace(int status, const HeaderLines& headers, std::size_t length)>;

// The stream an answer of known length is written to as its body is read, its head already in the
// stream's text; none to read it whole (PlaceBody). Asked once the final head is in and the length
// is within the cap.
using StreamBody =
    std::function<std::shared_ptr<AnswerStream>(int status, const HeaderLines& headers, std::size_t length)>;

struct LocalResponse {
  enum class Outcome {
    Complete,
    Unreachable,  // the client failed before the head: refused, reset, its own limit, redirects
    Timeout,      // the send limit passed before the head, or before there was room
    ReadFailed,   // the body could not be read (its own limit included)
    TooLarge,     // the body passed kResponseCap; `body_size` is the length read
    Streamed,     // the answer went to its stream whole, or the stream was cut or dropped with its
                  // tunnel: nothing is left to send
  };
  Outcome outcome = Outcome::Complete;
  std::string error;  // Unreachable and ReadFailed
  int status = 0;
  HeaderLines headers;  // as received, in order
  std::string body;     // the body, or the buffer it was placed in at `body_offset`
  std::size_t body_offset = 0;
  bool placed = false;  // the body went where PlaceBody said
  std::size_t body_size = 0;
  BudgetLease room;  // the answer's bytes, held until its frame is sent
};

// The room a request is held in, or why it has none.
struct RequestRoom {
  enum class Outcome { Held, PastBound, TimedOut };
  Outcome outcome = Outcome::Held;
  std::optional<BudgetLease> lease;  // Held
};

class ForwardingClient {
 public:
  ForwardingClient(boost::asio::io_context& context, ForwardingLimits limits);
  ~ForwardingClient();
  ForwardingClient(const ForwardingClient&) = delete;
  ForwardingClient& operator=(const ForwardingClient&) = delete;

  // Sends the request, following up to kMaxRedirects redirects within the loopback host; the
  // request headers gain "host" and, when none is given, "accept: */*"; a compressed answer stays
  // as it came. `on_head` gets the final status as soon as its head is in, `done` the outcome;
  // both run on the client's context. With `place_body`, a body of known length is read to where
  // it says, or with `stream_body` one past ForwardingLimits::streamed_above to its stream, as it
  // comes. The
  // request waits for its place among those forwarded at once until none of them ended answered
  // for a send limit, a held answer for room under the send limit; a streamed one waits for its
  // turn and its window, none of it counted against its own limit.
  void fetch(LocalRequest request, std::function<void(int status)> on_head, std::function<void(LocalResponse)> done,
             PlaceBody place_body = {}, StreamBody stream_body = {});

  // Room for a request of `bytes`, to be held in its LocalRequest, handed to `held`: at once when
  // it fits, refused at once when the requests this client holds would pass
  // ForwardingLimits::request_bytes; else, when the tunnel's share of the process's room has none
  // now, once it has (on the client's context; meanwhile within_request_bound is false, so the
  // tunnel reads no further frame), or refused as timed out after the send limit. False when it
  // waits.
  bool hold_request(std::size_t bytes, std::function<void(RequestRoom room)> held);
  // Room for a frame owed to the broker, taken whatever is held: a refusal is owed all the same.
  BudgetLease owe_frame(std::size_t bytes);
  // The same for an error answer, `frame` (its text the request id), at kOwedErrorCost and its id:
  // its `owed` in the request bound but not the tunnel's share of the room, its `room` in what all
  // tunnels owe (ProcessRoom::owed_answers).
  void owe_error_answer(OutgoingFrame& frame);
  // True when what all tunnels owe in error answers is within its capacity; else `ready` runs, on
  // any thread, once it is.
  bool owed_answers_within(std::function<void()> ready);
  // The same, without waiting.
  bool owed_answers_within() const;
  // True when the requests held and the frames owed are within ForwardingLimits::request_bytes;
  // else `ready` runs, on any thread, once they are.
  bool within_request_bound(std::function<void()> ready);
  // The same, without waiting: false also while a request waits for room.
  bool within_request_bound() const;
  // What the requests held and the frames owed count now.
  std::size_t request_bound_held() const;
  // True when the tunnel holds room of the process's shared pool that another tunnel waits for;
  // else `wanted` runs once (on any thread, under locks: it should only post) when another comes
  // to wait for it.
  bool pool_room_wanted(std::function<void()> wanted);
  // Marks the tunnel's sends as stalled or moving again: while stalled it draws nothing more on
  // the process's shared pool.
  void set_sends_stalled(bool stalled);
  // What the tunnel's broker took of late while behind, or none once it took all it was sent: what
  // the tunnel may hold drawn on the shared pool (RoomShare::set_broker_pace).
  void set_broker_pace(std::optional<std::size_t> taken);

  const ForwardingLimits& limits() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A new client for one tunnel connection, on that connection's context.
std::shared_ptr<ForwardingClient> build_http_client(boost::asio::io_context& context, ForwardingLimits limits = {});

}  // namespace velk::tunnel
