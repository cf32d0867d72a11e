#pragma once
// An answer streamed (TunnelConnection::Stream): what its producer, the forwarding client, appends
// to, and what the connection holds of it in memory and in its file until its fragments are
// written. Private to answer_streams.cpp.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "tunnel/connection/answer_spill.h"
#include "tunnel/connection/connection_parts.h"

namespace velk::tunnel {

class TunnelConnection::Stream final : public AnswerStream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::weak_ptr<TunnelConnection> connection, boost::asio::io_context::executor_type executor, bool live)
      : live_(live), connection_(std::move(connection)), executor_(std::move(executor)) {}
  ~Stream() override { give_process_spill(process_spill_); }

  std::size_t room() override {
    const auto connection = connection_.lock();
    return connection ? connection->stream_room(*this) : 0;
  }
  void wait_for_room(std::function<void(bool open)> ready) override {
    const auto connection = connection_.lock();
    if (!connection || over) return boost::asio::post(executor_, [ready = std::move(ready)] { ready(false); });
    connection->wait_for_stream_room(shared_from_this(), std::move(ready));
  }
  std::string& text() override { return text_; }
  void appended(bool last) override {
    if (const auto connection = connection_.lock()) connection->stream_appended(*this, last);
  }
  void rest_at_hand() override {
    if (const auto connection = connection_.lock()) connection->stream_at_hand(*this);
  }
  bool cut(const std::string& why) override {
    const auto connection = connection_.lock();
    const bool failed = connection && !over && connection->stream_cut(shared_from_this(), why);
    over = true;
    return failed;
  }

  // Told it never will be written: a wait for room ends, and the next one too.
  void drop() {
    over = true;
    if (ready_) boost::asio::post(executor_, [ready = std::exchange(ready_, nullptr)] { ready(false); });
  }
  void wake() { boost::asio::post(executor_, [ready = std::exchange(ready_, nullptr)] { ready(true); }); }
  // Its message may begin: whole, at hand with no read into it under way, or live as below.
  bool may_begin() const {
    if (!file_writing_ && at_hand() && hold_.told == 0) return true;
    return fragment_ready();
  }
  // Its next fragment may go: whole, or at hand, as a fragment of it is filled; live, with text in
  // and no read into it under way.
  bool fragment_ready() const {
    if (file_writing_) return false;
    if (at_hand()) return !pieces_.empty();
    if (!live_) return last_ && !pieces_.empty();
    return !pieces_.empty() || (appended_ && !text_.empty() && hold_.told == 0);
  }
  // The rest of its body lies in its local socket.
  bool at_hand() const { return at_hand_; }
  bool unfinished() const { return !over && !live_ && !at_hand() && !last_; }
  void give_process_spill(std::size_t bytes) {
    if (bytes == 0) return;
    process_spill_ -= bytes;
    give_spill_room(bytes);
  }
  // `bytes` of its first piece, in its file, were read back into the fragment being filled.
  void read_back(std::size_t bytes) {
    file_read_ += bytes;
    pieces_.front().file_bytes -= bytes;
    if (pieces_.front().file_bytes == 0) pieces_.pop_front();
    give_process_spill(bytes);
  }

  // Text appended, in order: in memory from `from` on, or `file_bytes` of its file from its read point.
  struct Piece {
    std::string text;
    std::size_t from = 0;
    std::uint64_t file_bytes = 0;
  };

  // Being appended to: the head, then the body's text. The producer's alone from the room it is
  // told of until it appends (it reads into the text's own buffer).
  std::string text_;
  std::deque<Piece> pieces_;
  int slot_ = -1;                   // of the tunnel's spill files, the one lent to it
  std::uint64_t file_written_ = 0;  // of its file, written or being written
  std::uint64_t file_read_ = 0;     // of its file, read back into fragments
  bool file_writing_ = false;       // its last text is being written to its file: it waits for that
  bool composing_ = false;          // writing_ is a fragment being filled, its file read under way
  std::size_t process_spill_ = 0;   // of the process's spill room: room told for its file, and its file unread
  std::string writing_;             // the fragment being written, masked in place
  std::size_t writing_counted_ = 0; // of it, counted in the window as the stream's memory
  FrameHead head_;
  std::function<void(bool)> ready_;  // the producer waits for room
  StreamHold hold_;
  std::size_t text_counted_ = 0;  // of text_, counted in hold_
  bool live_ = false;      // its message may begin before its body is whole: it can have no file
  bool at_hand_ = false;   // the rest of its body lies where a read never waits (rest_at_hand)
  bool appended_ = false;  // some of the body is in
  bool last_ = false;      // what it holds ends the message
  bool began_ = false;     // a fragment of it went out
  bool over = false;       // written whole, cut or dropped

 private:
  std::weak_ptr<TunnelConnection> connection_;
  boost::asio::io_context::executor_type executor_;
};

}  // namespace velk::tunnel
