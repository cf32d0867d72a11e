#pragma once
// The running tunnel as its own files see it, private to them: its tunables and the connection
// class, whose set-up is in connection.cpp, the reader with its heartbeat and its end in
// reader.cpp, the send queue in send_queue.cpp and its watches in send_watches.cpp, the answers
// streamed in answer_streams.cpp; the WebSocket's transport under it is maybe_tls_stream.h. It
// brings Beast in, so nothing else includes it. Every operation of one connection runs on one
// worker's context (a single thread); the forwarding client of the connection runs there too.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "tunnel/wire/auth.h"
#include "tunnel/wire/frame_buffers.h"
#include "tunnel/wire/frame_writer.h"
#include "tunnel/forwarding/request_forwarding.h"
#include "tunnel/connection/answer_spill.h"
#include "tunnel/connection/stream_window.h"
#include "tunnel/wire/address.h"
#include "tunnel/connection/connection.h"
#include "tunnel/wire/websocket_frame.h"
#include "tunnel/connection/owed_answers.h"
#include "tunnel/connection/maybe_tls_stream.h"
#include "tunnel/runtime/runtime.h"

namespace velk::tunnel {

namespace connection_parts {

// Asio, Beast and the clock are named in maybe_tls_stream.h.
namespace http = beast::http;
namespace log = daemon::foundation::log;

// Once the tunnel is told to end, its reader counts as ended at once, and queued sends and the
// close handshake go on in the background while they make progress; when nothing moves for this
// long, the socket is reset under them.
inline constexpr auto kEndingGrace = std::chrono::seconds(2);
// What is still queued then drains in the background, but the socket is reset this long after the
// end began, progress or not: a peer that reads a little at a time keeps nothing open for ever.
inline constexpr auto kEndingLimit = std::chrono::seconds(10);
// Beast masks a client's frame into this buffer and writes it a buffer at a time (only its own
// frames: the handshake frame, pongs and the close).
inline constexpr std::size_t kWriteBufferBytes = 16 * 1024;
// Sends that have moved nothing for this long count as stalled: the tunnel draws no more on the
// shared pool until they move again.
inline constexpr auto kSendsStalledAfter = std::chrono::seconds(1);
// Once a broker has been behind this long, the tunnel's answers draw on the shared pool only while
// it holds of it at most twice what its broker took over this long (process_room.h).
inline constexpr auto kPaceWindow = std::chrono::seconds(4);
// A socket holding this much unacknowledged at a look while a send is under way has a broker behind.
inline constexpr std::size_t kBehindUnsent = 256 * 1024;
inline constexpr std::string_view kClosedText = kDroppedAtCloseText;
// The longest the next answer waits while the broker's frames wait to be read.
inline constexpr auto kAnswersWaitForReaderAtMost = std::chrono::milliseconds(500);
// The reader counts as behind from this many frames or bytes of the broker's waiting: a request or
// two that came while an answer went out take their turn in the ordinary way, and a pipelining
// broker's answers do not pause for each.
inline constexpr std::uint64_t kReaderBacklogFrames = 4;
inline constexpr std::size_t kReaderBacklogBytes = 1024;
// The reading stops only once the requests held and the frames owed pass this many times the
// tunnel's request bound: past the bound once, each new request is refused at once.
inline constexpr std::size_t kReadingHeldPastBound = 2;
// The most of a run of error answers' frames one write carries: a control frame waits behind no
// more, and the run's rest goes after the pings and pongs queued meanwhile.
inline constexpr std::size_t kErrorAnswersPerWrite = 64 * 1024;
// A send queue that held this many frames at once had a flood behind it; once it is empty, the
// free pages of the heap are given back.
inline constexpr std::size_t kFloodFrames = 4096;
// The spill files a tunnel keeps open (answer_spill.h), each lent to one answer at a time: one for
// an answer its local app holds up, one for the answer on the wire and one filling behind it. An
// answer that wants a file when all are lent waits in memory for one.
inline constexpr std::size_t kSpillFilesPerTunnel = 3;

inline void log_event(daemon::foundation::log::Level level, std::string_view message,
                      std::initializer_list<daemon::foundation::log::Field> fields = {}) {
  daemon::foundation::log::event(level, kTunnelClientTarget, message, fields);
}

}  // namespace connection_parts

// One connection from the upgrade to the reader's end.
class TunnelConnection final : public FrameWriter, public std::enable_shared_from_this<TunnelConnection> {
 public:
  using StartDone = std::function<void(TunnelResult<TunnelHandle>)>;

  // Everything of the connection runs on `context`, one of `runtime`'s workers; its file work runs
  // on the runtime's blocking threads.
  TunnelConnection(TunnelRuntime& runtime, boost::asio::io_context& context, TunnelClientConfig config, WsUrl url);
  ~TunnelConnection() override;

  void start(SignedRequestHeaders signed_headers, StartDone done);

  // FrameWriter: the FIFO send queue, one message per turn. On the connection's own thread (a
  // request's answer, the heartbeat) the message is queued at once.
  void send_frame(OutgoingFrame frame, SendDone done) override;
  void send_pong() override;
  // Streams take their turns in the order they are opened; none once the tunnel is closing.
  std::shared_ptr<AnswerStream> open_stream() override;

  void cancel();
  bool finished() const { return finished_.load(); }
  void wait_finished();
  void on_finished(std::function<void()> done);

 private:
  enum class Phase { Connecting, AckWait, Running, Ending, Finished };
  enum class Heartbeat { Off, Waiting, Sending, Ended };
  class Stream;

  struct Outgoing {
    OutgoingFrame frame;
    SendDone done;
    bool close = false;
    FrameHead head;
    bool pong = false;
    // The heartbeat's ping or a pong: written ahead of the answers queued, between two frames.
    bool control = false;
    // A streamed answer's place: its message begins there once some of its text is in (until then
    // the frames behind it that are ready go first), and from then until its last fragment only its
    // fragments are written (and Beast's control frames between them).
    std::shared_ptr<Stream> stream;
    // A run of error answers: the next this many of owed_answers_, in order.
    std::size_t errors = 0;
  };

  // Set-up: resolve, TCP, TLS and upgrade under one limit, then the handshake frame and at most
  // one message within the ack wait.
  void begin_connect();
  void connect_to(std::vector<boost::asio::ip::tcp::endpoint> endpoints);
  void limit_unsent_bytes();
  void start_tls();
  void upgrade();
  void fail_connect_timed_out();
  void fail_connect(std::string detail) { fail_start(TunnelError::handshake("connect_async failed: " + detail)); }
  void fail_start(TunnelError error);
  void send_handshake_frame();
  void finish_start();

  // The reader: one read in flight at a time, for the ack wait and then the reader; the idle
  // limit; the heartbeat; the end.
  void read_next();
  void read_next_within_bound();
  // The reading held: it goes on if what held it has gone.
  void resume_reading();
  // Whether the error answers the tunnel owes let it read on: within its floor, or all tunnels'
  // within what they may owe together.
  bool owes_within();
  void on_read(boost::beast::error_code ec);
  void consume_read_buffer();
  void on_read_end(boost::beast::error_code ec);
  void watch_idle(connection_parts::WaitClock::time_point at);
  void start_heartbeat();
  void wait_for_tick();
  void tick();
  void stop_heartbeat();
  void heartbeat_ended(bool stopped = false);
  void end_reader();
  void continue_ending();

  // The send queue.
  void queue_ahead(Outgoing item);
  // Joins the run of error answers at the back of the queue, or begins one.
  void queue_error_answer(OutgoingFrame frame);
  // The frames of the first of a run of `run` error answers, in one write; the rest wait again.
  void write_error_answers(std::size_t run);
  void pump_writes();
  // Whether the broker's frames wait to be read while the reader is not held by the request bound:
  // the answers then wait for the reader's next turn, so that a ping or a close behind requests is
  // seen without an answer sent for each frame read.
  bool reader_behind();
  void answers_after_reader();
  void write_text_frame(Outgoing& item, connection_parts::MaybeTlsStream::FrameDone done, std::size_t from = 0);
  // The close frame with `code`, written by the connection itself: Beast failed with the read.
  void write_fault_close(std::uint16_t code);
  void on_closed();
  // A frame dropped unsent: the connection closed before it went (or under its write). Its sender
  // is told kClosedText; the answers dropped are counted, and said once (report_dropped_answers).
  void drop_unsent(Outgoing item);
  void report_dropped_answers();
  void own_write_failed(boost::beast::error_code ec);

  // The answers streamed: each has its place in the queue from its opening, and reads ahead within
  // the tunnel's window and its spill file; one at a time is on the wire, its fragments alone
  // written until its last.
  std::deque<Outgoing>::iterator next_to_write();
  // Puts the stream's message on the wire, unless it ended before its turn.
  bool take_stream_turn(std::shared_ptr<Stream> stream);
  bool stream_fragment_ready() const;
  StreamRoom stream_room_now(const Stream& stream) const;
  std::size_t stream_room(Stream& stream);
  // Whether the stream may go on in a file, and gives it one when it has none; false makes it live.
  bool give_stream_file(Stream& stream, std::size_t bytes);
  // The room of stream_room_now, but none while a file it is to go on in is not to be had yet
  // (one is made when none is free and a slot is).
  StreamRoom stream_room_with_file(const Stream& stream);
  // A slot whose file is free to lend: its index, or -1.
  int free_spill_slot() const;
  // The stream's file goes back to its slot, to be emptied for the next.
  void give_back_spill_file(Stream& stream);
  // A slot no step runs on and no stream holds: its file is emptied when it holds anything.
  void settle_spill_slot(std::size_t slot);
  void spill_file_made(std::size_t slot, std::shared_ptr<SpillFile> file, int error);
  void spill_file_written(std::size_t slot, const std::weak_ptr<Stream>& weak, std::string text, int error);
  void spill_file_read(std::size_t slot, const std::weak_ptr<Stream>& weak, std::string fragment, std::size_t bytes,
                       int error);
  void spill_file_emptied(std::size_t slot, int error);
  // Runs `step` on a blocking thread, then `done` on the worker if the connection is still there.
  template <typename Step, typename Done>
  void spill_step(Step step, Done done);
  // Its next fragment, from its pieces in memory and in its file. Reading: the part of its file
  // the page cache does not hold is read on a blocking thread, and the fragment goes on from there.
  enum class Composed { Ready, Failed, Reading };
  Composed compose_stream_fragment(const std::shared_ptr<Stream>& stream);
  void go_on_with_stream_fragment(const std::shared_ptr<Stream>& stream);
  void send_stream_fragment(const std::shared_ptr<Stream>& stream, bool composed);
  void wait_for_stream_room(const std::shared_ptr<Stream>& stream, std::function<void(bool)> ready);
  void stream_appended(Stream& stream, bool last);
  // Its rest lies in its local socket: it reads no more until its turn, and its message may begin.
  void stream_at_hand(Stream& stream);
  // Its text so far becomes a fragment to write.
  void seal_stream_text(Stream& stream);
  void write_stream_fragment();
  void stream_fragment_written(const std::shared_ptr<Stream>& stream, bool last);
  void end_stream(const std::shared_ptr<Stream>& stream);
  // Tells each stream that waits and has room now that it may read on.
  void wake_streams();
  bool stream_cut(const std::shared_ptr<Stream>& stream, const std::string& why);
  // Every stream is told it will never be written.
  void drop_streams();
  // A write under way, or bytes the socket holds unsent: what the send watches look at.
  bool sending();
  // Counts in the streams' window what the socket holds unsent now, while any of it is counted or
  // a stream is open.
  void look_at_socket();
  void mark_finished();
  void shut_socket();

  // The send queue's watches: a write that moves nothing for the idle limit, and the end that
  // moves nothing for the grace or goes on past its limit. Each counts what the peer takes.
  connection_parts::WaitClock::time_point peer_progress();
  void watch_send();
  void arm_send_watch(connection_parts::WaitClock::time_point at);
  void watch_pool_hold();
  void arm_pool_watch(connection_parts::WaitClock::time_point at);
  void check_pool_hold();
  void mark_sends_stalled(bool stalled);
  // Tells the room what the broker took over the pace window while a frame's write is under way
  // past kSendsStalledAfter (`behind`), or that it is not behind.
  void note_broker_pace(bool behind);
  void watch_ending();
  std::optional<std::size_t> unsent_socket_bytes();
  void abort_socket();

  TunnelRuntime& runtime_;
  boost::asio::io_context& context_;
  boost::asio::io_context::executor_type executor_;
  TunnelClientConfig config_;
  WsUrl url_;
  SignedRequestHeaders signed_;
  StartDone start_done_;

  connection_parts::WsStream ws_;
  boost::asio::ip::tcp::resolver resolver_;
  std::unique_ptr<boost::asio::ssl::context> tls_context_;
  boost::beast::websocket::response_type upgrade_response_;
  boost::asio::steady_timer connect_timer_;
  boost::asio::steady_timer ack_timer_;
  boost::asio::steady_timer idle_timer_;
  boost::asio::steady_timer heartbeat_timer_;
  boost::asio::steady_timer ending_timer_;
  boost::asio::steady_timer send_watch_timer_;
  boost::asio::steady_timer pool_watch_timer_;
  bool connect_timed_out_ = false;

  Phase phase_ = Phase::Connecting;
  std::optional<std::string> public_url_;
  std::optional<boost::beast::error_code> pending_end_;
  // The message being read lands straight in a text, which goes to handle_text_frame as it is.
  std::string read_text_;
  std::optional<boost::asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> read_buffer_;
  connection_parts::WaitClock::time_point last_inbound_{};
  bool reading_held_ = false;  // past the request bound: no frame is read until it is within
  bool reading_held_for_owed_ = false;  // held by what the tunnels owe together
  bool owed_wait_pending_ = false;      // a wait for that to be within is queued
  // The peer's messages and control frames the WebSocket handed on: a message read, a ping, a close.
  std::uint64_t frames_taken_ = 0;
  bool answers_wait_for_reader_ = false;
  bool answers_resume_posted_ = false;
  // Since when the next answer has waited for the reader.
  std::optional<connection_parts::WaitClock::time_point> answers_waiting_since_;
  std::shared_ptr<ForwardingClient> client_;
  // The buffers of written answer frames, for the next answers' bodies.
  std::shared_ptr<FrameBuffers> buffers_ = std::make_shared<FrameBuffers>();

  Heartbeat heartbeat_ = Heartbeat::Off;
  bool stop_heartbeat_ = false;
  std::chrono::steady_clock::time_point next_ping_{};

  std::deque<Outgoing> queue_;
  OwedAnswers owed_answers_;  // the records of the error answers queued
  std::deque<std::shared_ptr<Stream>> streams_;   // opened, not yet written whole, in order
  std::shared_ptr<Stream> stream_on_wire_;         // its message began: only its fragments go
  StreamWindow stream_window_;                     // what all streams hold
  // The tunnel's spill files. Free: a file, not lent, no step running and empty.
  struct SpillSlot {
    std::shared_ptr<SpillFile> file;  // shared with the step running on it, which may end last
    bool making = false;
    bool lent = false;   // to a stream
    bool busy = false;   // a step of it runs on a blocking thread
    bool filled = false; // written to since it was last empty
  };
  std::array<SpillSlot, connection_parts::kSpillFilesPerTunnel> spill_slots_;
  std::shared_ptr<TunnelRuntime::BlockingQueue> file_queue_;  // the tunnel's own, for its file steps
  std::optional<std::uint16_t> failing_code_;      // the close code the connection fails with
  MaskKeys mask_keys_;
  bool writing_ = false;
  bool write_closed_ = false;
  bool close_queued_ = false;
  bool pong_queued_ = false;  // a pong waits in the queue, not yet being written
  std::size_t answers_dropped_ = 0;  // not yet said
  bool drops_reported_ = false;
  std::size_t queue_peak_ = 0;  // the most frames queued at once since the queue was last empty after a flood
  bool send_watched_ = false;
  bool pool_watched_ = false;  // its timer armed, or the room asked to tell when its pool room is wanted
  bool sends_stalled_ = false;  // as the room was last told
  // What the broker had taken (written less unacknowledged), looked at once a second while a send is
  // under way, over the pace window; empty while it has taken all it was sent.
  std::deque<std::pair<connection_parts::WaitClock::time_point, std::uint64_t>> taken_seen_;
  connection_parts::WaitClock::time_point write_began_{};  // of the frame being written
  bool broker_paced_ = false;  // the room was told the broker's pace
  connection_parts::WaitClock::time_point ending_began_{};
  // When the peer was last seen taking bytes from the socket, and what it held unacknowledged then.
  connection_parts::WaitClock::time_point peer_took_{};
  std::optional<std::size_t> seen_unsent_;
  // The peer's progress as last seen while a send was under way: what the idle limit counts too.
  connection_parts::WaitClock::time_point sending_progress_{};
  // What the ending watch last saw of the peer's progress.
  connection_parts::WaitClock::time_point ending_seen_progress_{};

  std::atomic<bool> finished_{false};
  std::mutex finish_mutex_;
  std::condition_variable finish_cv_;
  std::vector<std::function<void()>> finish_waiters_;
};

template <typename Step, typename Done>
void TunnelConnection::spill_step(Step step, Done done) {
  runtime_.run_blocking(file_queue_, [step = std::move(step), done = std::move(done), connection = weak_from_this(),
                                      executor = executor_]() mutable {
    auto result = step();
    boost::asio::post(executor, [connection, done = std::move(done), result = std::move(result)]() mutable {
      done(connection.lock().get(), std::move(result));
    });
  });
}

}  // namespace velk::tunnel
