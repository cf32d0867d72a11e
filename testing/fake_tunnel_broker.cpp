#include "testing/fake_tunnel_broker.h"

#include <openssl/sha.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/foundation/base64.h"
#include "testing/raw_socket.h"

namespace velk::testing {

namespace {

constexpr unsigned char kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
// A close frame's payload: status 1000, a normal closure.
constexpr std::string_view kNormalClosure("\x03\xe8", 2);
// Far above any frame the device sends; a length past it is a stream out of step.
constexpr std::uint64_t kFrameLimit = 256ull * 1024 * 1024;

// The nonce of a signed upgrade: a UUID version 4 as 32 lower-case hex digits.
bool nonce_well_formed(const std::string& nonce) {
  if (nonce.size() != 32) return false;
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    const char c = nonce[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return nonce[12] == '4' && std::string_view("89ab").find(nonce[16]) != std::string_view::npos;
}

std::string accept_key(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return daemon::foundation::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string reason_phrase(int status) {
  switch (status) {
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool is_ping_frame(const std::string& text) {
  // A ping is a few bytes; parsing every megabyte answer would hold up the reader.
  if (text.size() > 1024) return false;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  return json.is_object() && json.contains("type") && json["type"] == "ping";
}

}  // namespace

BrokerStep BrokerStep::text(std::string text) { return {Kind::Text, std::move(text)}; }
BrokerStep BrokerStep::ack(std::optional<std::string> public_url) {
  nlohmann::ordered_json ack = {{"type", "handshake.ack"}, {"publicUrl", nullptr}};
  if (public_url) ack["publicUrl"] = *public_url;
  return text(ack.dump());
}
BrokerStep BrokerStep::binary(std::string bytes) { return {Kind::Binary, std::move(bytes)}; }
BrokerStep BrokerStep::ping(std::string payload) { return {Kind::Ping, std::move(payload)}; }
BrokerStep BrokerStep::close() { return {Kind::Close}; }
BrokerStep BrokerStep::drop() { return {Kind::Drop}; }
BrokerStep BrokerStep::pause(std::chrono::milliseconds duration) { return {Kind::Pause, {}, duration}; }
BrokerStep BrokerStep::await_frames(std::size_t count, std::chrono::milliseconds at_most) {
  return {Kind::AwaitFrames, {}, at_most, count};
}

std::vector<std::string> BrokerSession::texts() const {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.kind == BrokerFrame::Kind::Text) out.push_back(f.payload);
  }
  return out;
}

struct FakeTunnelBroker::Live {
  explicit Live(int f) : fd(f) {}
  int fd;
  std::mutex write_mu;
  bool close_sent = false;
  bool reading_done = false;  // guarded by the broker's mutex
  std::atomic<bool> resume{false};  // a stalled reader reads on

  bool write_frame(unsigned char opcode, std::string_view payload) {
    const std::string frame = frame_bytes(opcode, payload);
    std::lock_guard lock(write_mu);
    if (opcode == kClose) {
      if (close_sent) return true;
      close_sent = true;
    }
    return send_all(fd, frame);
  }

  // A text frame sent `piece` bytes at a time, `gap` apart; nothing else is sent meanwhile.
  bool write_text_in_pieces(std::string_view payload, std::size_t piece, std::chrono::milliseconds gap) {
    const std::string frame = frame_bytes(kText, payload);
    std::lock_guard lock(write_mu);
    for (std::size_t at = 0; at < frame.size(); at += piece) {
      if (at > 0) std::this_thread::sleep_for(gap);
      if (!send_all(fd, std::string_view(frame).substr(at, piece))) return false;
    }
    return true;
  }

  static std::string frame_bytes(unsigned char opcode, std::string_view payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
      frame.push_back(126);
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      frame.push_back(127);
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
    frame.append(payload);
    return frame;
  }
};

FakeTunnelBroker::FakeTunnelBroker() = default;
FakeTunnelBroker::~FakeTunnelBroker() { stop(); }

void FakeTunnelBroker::script(BrokerScript script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(script));
}

void FakeTunnelBroker::set_default_script(BrokerScript script) {
  std::lock_guard lock(mu_);
  default_script_ = std::move(script);
}

void FakeTunnelBroker::condense_texts(std::function<std::string(std::string_view text)> condense) {
  std::lock_guard lock(mu_);
  condense_ = std::move(condense);
}

std::vector<BrokerSession> FakeTunnelBroker::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::size_t FakeTunnelBroker::session_count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

bool FakeTunnelBroker::wait_for(const std::function<bool(const std::vector<BrokerSession>&)>& ready,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ready(sessions_); });
}

bool FakeTunnelBroker::send_text(std::size_t session, const std::string& text) { return send(session, kText, text); }

bool FakeTunnelBroker::send_text_in_pieces(std::size_t session, const std::string& text, std::size_t piece,
                                           std::chrono::milliseconds gap) {
  const auto live = live_session(session);
  return live && live->write_text_in_pieces(text, piece, gap);
}

bool FakeTunnelBroker::send_ping(std::size_t session, const std::string& payload) {
  return send(session, kPing, payload);
}

bool FakeTunnelBroker::send_close(std::size_t session) { return send(session, kClose, kNormalClosure); }

std::optional<std::size_t> FakeTunnelBroker::unsent(std::size_t session) const {
  std::lock_guard lock(mu_);
  const auto it = live_.find(session);
  if (it == live_.end()) return std::nullopt;
  int bytes = 0;
  if (::ioctl(it->second->fd, SIOCOUTQ, &bytes) != 0 || bytes < 0) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

bool FakeTunnelBroker::resume_reading(std::size_t session) {
  std::lock_guard lock(mu_);
  auto it = live_.find(session);
  if (it == live_.end()) return false;
  it->second->resume = true;
  return true;
}

bool FakeTunnelBroker::send(std::size_t session, unsigned char opcode, std::string_view payload) {
  const auto live = live_session(session);
  return live && live->write_frame(opcode, payload);
}

std::shared_ptr<FakeTunnelBroker::Live> FakeTunnelBroker::live_session(std::size_t session) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(session);
  return it == live_.end() ? nullptr : it->second;
}

void FakeTunnelBroker::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& [index, live] : live_) ::shutdown(live->fd, SHUT_RDWR);
  cv_.notify_all();
}

void FakeTunnelBroker::record(std::size_t index, BrokerFrame frame) {
  std::lock_guard lock(mu_);
  sessions_[index].frames.push_back(std::move(frame));
  cv_.notify_all();
}

bool FakeTunnelBroker::pause_for(std::chrono::milliseconds duration, const Live& live) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, duration, [&] { return stopping_ || live.reading_done; });
  return !stopping_ && !live.reading_done;
}

void FakeTunnelBroker::serve_upgrade(int fd, const FakeCloudRequest& request) {
  BrokerScript script;
  std::size_t index = 0;
  {
    std::lock_guard lock(mu_);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      script = default_script_;
    }
    BrokerSession session;
    session.upgrade = request;
    session.nonce_well_formed = nonce_well_formed(request.header("X-Velk-Device-Nonce").value_or(""));
    sessions_.push_back(std::move(session));
    index = sessions_.size() - 1;
    cv_.notify_all();
  }
  const auto finish = [&] {
    std::lock_guard lock(mu_);
    sessions_[index].ended = true;
    if (!sessions_[index].hung_up_at) sessions_[index].hung_up_at = std::chrono::steady_clock::now();
    live_.erase(index);
    cv_.notify_all();
  };
  if (script.upgrade_status == 0) {
    // Silent until the device gives up and closes, or the broker stops.
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_; })) break;
      }
      pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
    }
    return finish();
  }
  if (script.upgrade_status != 101) {
    send_all(fd, "HTTP/1.1 " + std::to_string(script.upgrade_status) + " " + reason_phrase(script.upgrade_status) +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish();
  }
  const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               accept_key(request.header("Sec-WebSocket-Key").value_or("")) + "\r\n\r\n";
  if (script.read_limit || script.read_rate) {
    // A fixed buffer also keeps the kernel from growing it to take in megabytes unread.
    const int size = 128 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  auto live = std::make_shared<Live>(fd);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    sessions_[index].upgraded_at = std::chrono::steady_clock::now();
    live_[index] = live;
  }
  if (!send_all(fd, response)) return finish();
  std::thread reader([&] { read_frames(*live, index, script); });
  run_steps(*live, index, script);
  reader.join();
  finish();
}

void FakeTunnelBroker::run_steps(Live& live, std::size_t index, const BrokerScript& script) {
  for (const auto& step : script.steps) {
    switch (step.kind) {
      case BrokerStep::Kind::Text: live.write_frame(kText, step.payload); break;
      case BrokerStep::Kind::Binary: live.write_frame(kBinary, step.payload); break;
      case BrokerStep::Kind::Ping: live.write_frame(kPing, step.payload); break;
      case BrokerStep::Kind::Close: live.write_frame(kClose, kNormalClosure); break;
      case BrokerStep::Kind::Drop: ::shutdown(live.fd, SHUT_RDWR); return;
      case BrokerStep::Kind::Pause:
        if (!pause_for(step.duration, live)) return;
        break;
      case BrokerStep::Kind::AwaitFrames: {
        std::unique_lock lock(mu_);
        const auto awaited = [&] {
          return stopping_ || live.reading_done || sessions_[index].frames.size() >= step.frames;
        };
        if (step.duration > std::chrono::milliseconds(0)) {
          cv_.wait_for(lock, step.duration, awaited);
        } else {
          cv_.wait(lock, awaited);
        }
        if (stopping_) return;
        break;
      }
    }
  }
}

namespace {

// The bytes of one connection: what arrived beyond the last frame, and whole payloads read
// straight into their own string, so that a frame of megabytes is neither copied nor read in
// small pieces.
class FrameReader {
 public:
  // Past `budget` bytes it reads no more (and says so through `stalled`): it waits until the peer
  // hangs up or `stopping` holds, then reports the end of the stream.
  // With a `rate`, it reads no more bytes a second than that, tells through `read_so_far` what it
  // has read, and through `hung_up` when the peer closes or resets the connection, while it still
  // has bytes to read. With `hold`, the end of the stream
  // is reported only once the peer has hung up for good. With a `stall`, it reads on after that
  // long past the budget.
  // With `resumed`, it reads on past the budget once that holds. With a `trickle`, past the budget
  // it takes `trickle_bytes` more each time that long passed.
  FrameReader(int fd, std::size_t budget, std::optional<std::size_t> rate, std::optional<std::chrono::milliseconds> every,
              bool hold, std::function<void()> stalled,
              std::function<bool()> stopping, std::function<void()> hung_up,
              std::function<void(std::size_t)> read_so_far, std::optional<std::chrono::milliseconds> stall = std::nullopt,
              std::function<bool()> resumed = {}, std::optional<std::chrono::milliseconds> trickle = std::nullopt,
              std::size_t trickle_bytes = 0)
      : fd_(fd),
        budget_(budget),
        rate_(rate),
        every_(every),
        hold_(hold),
        stall_(stall),
        stalled_(std::move(stalled)),
        stopping_(std::move(stopping)),
        hung_up_(std::move(hung_up)),
        read_so_far_(std::move(read_so_far)),
        resumed_(std::move(resumed)),
        trickle_(trickle),
        trickle_bytes_(trickle_bytes) {}

  // `size` more bytes onto `out`.
  bool read(std::string& out, std::size_t size) {
    const std::size_t from_pending = std::min(size, pending_.size() - at_);
    out.append(pending_, at_, from_pending);
    at_ += from_pending;
    std::size_t have = out.size();
    const std::size_t want = have + size - from_pending;
    if (have == want) return true;
    // Left unwritten: the reads fill it. (libstdc++ 12 passes the capacity as the second argument.)
    out.resize_and_overwrite(want, [want](char*, std::size_t) { return want; });
    while (have < want) {
      const ssize_t n = take(out.data() + have, want - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next `size` bytes (a frame head), read in one go with whatever follows them.
  bool head(unsigned char* into, std::size_t size) {
    while (pending_.size() - at_ < size) {
      pending_.erase(0, at_);
      at_ = 0;
      char buffer[64 * 1024];
      const ssize_t n = take(buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    std::memcpy(into, pending_.data() + at_, size);
    at_ += size;
    return true;
  }

 private:
  ssize_t take(char* into, std::size_t size) {
    if (budget_ == 0) {
      stalled_();
      const auto now = std::chrono::steady_clock::now();
      const auto resume_at = now + stall_.value_or(std::chrono::milliseconds(0));
      const auto trickle_at = trickle_ ? now + *trickle_ : std::chrono::steady_clock::time_point::max();
      for (;;) {
        pollfd pfd{fd_, POLLRDHUP, 0};
        if (stopping_() || (::poll(&pfd, 1, 20) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)))) return 0;
        if ((stall_ && std::chrono::steady_clock::now() >= resume_at) || (resumed_ && resumed_())) {
          budget_ = SIZE_MAX;
          break;
        }
        if (std::chrono::steady_clock::now() >= trickle_at) {
          budget_ = trickle_bytes_;
          break;
        }
      }
    }
    if (rate_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 0) == 0) {
        while (!stopping_()) {
          pollfd wait{fd_, POLLIN, 0};
          if (::poll(&wait, 1, 20) != 0) break;
        }
        // Time with nothing to read earns no bytes: what comes after a pause is read at the rate
        // too, while a reader that fell behind catches up.
        started_ = std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(static_cast<double>(taken_) /
                                                                                         static_cast<double>(*rate_)));
      }
      size = std::min(size, paced_room());
    }
    const ssize_t n = ::recv(fd_, into, std::min(size, budget_), 0);
    if (n > 0) {
      budget_ -= static_cast<std::size_t>(n);
      taken_ += static_cast<std::size_t>(n);
      if (rate_) read_so_far_(taken_);
    }
    if (n == 0 && hold_) {
      // A half-close shows as a hang-up only once the peer's side is closed or reset too.
      for (;;) {
        pollfd pfd{fd_, 0, 0};
        if (stopping_() || (::poll(&pfd, 1, 20) > 0 && (pfd.revents & (POLLHUP | POLLERR)))) return 0;
      }
    }
    return n;
  }

  // Waits until the rate allows more bytes; how many, a small read at most.
  std::size_t paced_room() {
    if (!started_) started_ = std::chrono::steady_clock::now();
    for (;;) {
      look_for_hang_up();
      const auto now = std::chrono::steady_clock::now();
      const auto elapsed = std::chrono::duration<double>(now - *started_).count();
      std::size_t allowed = static_cast<std::size_t>(elapsed * static_cast<double>(*rate_)) + 4096;
      if (every_) {
        const double every = std::chrono::duration<double>(*every_).count();
        const auto burst = static_cast<std::size_t>(every * static_cast<double>(*rate_));
        allowed = (static_cast<std::size_t>(elapsed / every) + 1) * burst;
      }
      if (allowed > taken_) return std::min<std::size_t>(allowed - taken_, 16 * 1024);
      if (stopping_()) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void look_for_hang_up() {
    if (hung_up_seen_) return;
    pollfd pfd{fd_, POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      hung_up_seen_ = true;
      hung_up_();
    }
  }

  int fd_;
  std::size_t budget_;
  std::optional<std::size_t> rate_;
  std::optional<std::chrono::milliseconds> every_;
  bool hold_;
  std::optional<std::chrono::milliseconds> stall_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::size_t taken_ = 0;
  std::function<void()> stalled_;
  std::function<bool()> stopping_;
  std::function<void()> hung_up_;
  std::function<void(std::size_t)> read_so_far_;
  std::function<bool()> resumed_;
  std::optional<std::chrono::milliseconds> trickle_;
  std::size_t trickle_bytes_;
  bool hung_up_seen_ = false;
  std::string pending_;
  std::size_t at_ = 0;
};

void unmask(char* data, std::size_t size, const unsigned char mask[4]) {
  std::uint64_t wide = 0;
  for (int i = 0; i < 8; ++i) wide |= static_cast<std::uint64_t>(mask[i % 4]) << (8 * i);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
}

// Why a frame's head breaks the rules a client's frames keep; none when it keeps them. A head
// read from the middle of another frame, as when a stream's frames are interleaved, breaks them.
std::optional<std::string> head_error(unsigned char first, bool masked, std::uint64_t length,
                                      std::size_t length_bytes, bool in_message) {
  const unsigned char opcode = first & 0x0f;
  if (first & 0x70) return "reserved bits set";
  if ((opcode > kBinary && opcode < kClose) || opcode > kPong) return "unknown opcode " + std::to_string(opcode);
  if (!masked) return std::string("an unmasked frame");
  if (opcode >= kClose) {
    if (!(first & 0x80)) return std::string("a fragmented control frame");
    if (length > 125 || (opcode == kClose && length == 1)) {
      return "a control frame of " + std::to_string(length) + " bytes";
    }
  } else if (opcode == 0 && !in_message) {
    return std::string("a continuation outside a message");
  } else if (opcode != 0 && in_message) {
    return std::string("a new message inside a fragmented one");
  }
  if ((length_bytes == 2 && length < 126) || (length_bytes == 8 && length <= 0xffff)) {
    return std::string("a length not in its shortest form");
  }
  if (length > kFrameLimit) return "a frame of " + std::to_string(length) + " bytes";
  return std::nullopt;
}

}  // namespace

void FakeTunnelBroker::read_frames(Live& live, std::size_t index, const BrokerScript& script) {
  const bool answer_pings = script.answer_pings;
  FrameReader reader(
      live.fd, script.read_limit.value_or(SIZE_MAX), script.read_rate, script.read_every,
      script.hold_after_end_of_stream,
      [this, index] {
        std::lock_guard lock(mu_);
        sessions_[index].reading_stopped = true;
        cv_.notify_all();
      },
      [this] {
        std::lock_guard lock(mu_);
        return stopping_;
      },
      [this, index] {
        std::lock_guard lock(mu_);
        if (!sessions_[index].hung_up_at) sessions_[index].hung_up_at = std::chrono::steady_clock::now();
        cv_.notify_all();
      },
      [this, index](std::size_t bytes) {
        std::lock_guard lock(mu_);
        sessions_[index].bytes_read = bytes;
        cv_.notify_all();
      },
      script.stall_for, [&live] { return live.resume.load(); }, script.trickle_every, script.trickle_bytes);
  std::function<std::string(std::string_view)> condense;
  {
    std::lock_guard lock(mu_);
    condense = condense_;
  }
  std::string message;
  std::string payload;
  unsigned char message_opcode = 0;
  bool in_message = false;  // a fragmented message waits for its continuations
  std::vector<std::size_t> fragments;  // of the message being read
  for (;;) {
    unsigned char head[8];
    if (!reader.head(head, 2)) break;
    const unsigned char first = head[0];
    const bool fin = first & 0x80;
    const unsigned char opcode = first & 0x0f;
    const bool masked = head[1] & 0x80;
    std::uint64_t length = head[1] & 0x7f;
    std::size_t extra = 0;
    if (length >= 126) {
      extra = length == 126 ? 2 : 8;
      if (!reader.head(head, extra)) break;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | head[i];
    }
    if (auto error = head_error(first, masked, length, extra, in_message)) {
      std::lock_guard lock(mu_);
      sessions_[index].frame_error = std::move(*error);
      cv_.notify_all();
      break;
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (!reader.head(mask, 4)) break;
    // A continuation adds to the message; any other frame starts its own.
    payload.clear();
    std::string& into = opcode == 0 ? message : payload;
    const std::size_t start = into.size();
    if (!reader.read(into, static_cast<std::size_t>(length))) break;
    unmask(into.data() + start, static_cast<std::size_t>(length), mask);

    const auto now = std::chrono::steady_clock::now();
    if (opcode == kClose) {
      record(index, {BrokerFrame::Kind::Close, payload, now});
      live.write_frame(kClose, payload.substr(0, 2));
      break;
    }
    if (opcode == kPing) {
      record(index, {BrokerFrame::Kind::Ping, payload, now});
      live.write_frame(kPong, payload);
      continue;
    }
    if (opcode == kPong) {
      record(index, {BrokerFrame::Kind::Pong, std::move(payload), now});
      continue;
    }
    if (opcode != 0) {
      message_opcode = opcode;
      message.swap(payload);
      fragments.clear();
    }
    fragments.push_back(static_cast<std::size_t>(length));
    in_message = !fin;
    if (!fin) continue;
    if (message_opcode == kText) {
      const bool ping = answer_pings && is_ping_frame(message);
      record(index, {BrokerFrame::Kind::Text, condense ? condense(message) : std::move(message), now,
                     std::move(fragments)});
      if (ping) live.write_frame(kText, R"({"type":"pong"})");
    } else {
      record(index, {BrokerFrame::Kind::Binary, std::move(message), now, std::move(fragments)});
    }
    message.clear();
  }
  ::shutdown(live.fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  live.reading_done = true;
  cv_.notify_all();
}

}  // namespace velk::testing
