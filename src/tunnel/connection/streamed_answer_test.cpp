// A large answer of known length goes to the broker as it is read, as one text message in
// fragments within the tunnel's window: brokers at every pace are served side by side, none holds
// more than its window, and a body cut short never reaches the broker as a whole answer.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_peer.h"
#include "testing/tcp_table.h"
#include "testing/temp_dir.h"
#include "tunnel/connection/answer_spill.h"
#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/forwarding/local_url.h"
#include "tunnel/room/process_room.h"
#include "tunnel/wire/protocol.h"
#include "tunnel/connection/stream_window.h"
#include "tunnel/connection/broker_test_support.h"
#include "tunnel/runtime/runtime.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;
using RawHttpAnswer = velk::testing::RawHttpAnswer;
using RawHttpPeer = velk::testing::RawHttpPeer;
using BrokerFrame = velk::testing::BrokerFrame;

class StreamedAnswerTest : public TunnelTest {
 protected:
  std::size_t open(velk::testing::BrokerScript script, TunnelTimings timings, std::uint16_t port,
                   std::shared_ptr<ProcessRoom> room = nullptr,
                   std::optional<std::filesystem::path> spill_folder = std::nullopt) {
    broker.script(std::move(script));
    auto c = config(port);
    c.timings = timings;
    c.timings.forwarding.process_room = std::move(room);
    if (spill_folder) c.answer_spill_folder = *spill_folder;
    handles.push_back(start(c));
    return broker.session_count() - 1;
  }

  // The answer to request `id` on `session`, once it came.
  std::optional<nlohmann::json> answer_to(std::size_t session, const std::string& id) {
    std::optional<nlohmann::json> found;
    broker.wait_for([&](const auto& s) {
      for (const auto& text : answers_in(s[session])) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_object() && json.value("requestId", "") == id) {
          found = std::move(json);
          return true;
        }
      }
      return false;
    }, 120s);
    return found;
  }

  // The files this process holds open in the runtime folder that hold anything: the answers'
  // spill files in use (a tunnel keeps a few open, emptied, for its next answers).
  std::size_t spill_files_holding() const {
    std::size_t holding = 0;
    const std::string folder = runtime_folder.path().string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec);
      struct stat st {};
      if (!ec && target.string().starts_with(folder) && ::stat(entry.path().c_str(), &st) == 0 && st.st_size > 0) {
        ++holding;
      }
    }
    return holding;
  }

  // The answers a session got.
  static std::vector<std::string> answers_in(const velk::testing::BrokerSession& session) {
    std::vector<std::string> out;
    for (auto& text : session.texts()) {
      if (text.starts_with(R"({"type":"http.response")")) out.push_back(std::move(text));
    }
    return out;
  }
  std::vector<std::string> answers(std::size_t session) const { return answers_in(broker.sessions()[session]); }

  // The close code the device sent on `session`, once it came; 0 when none came.
  int close_code(std::size_t session) {
    int code = 0;
    broker.wait_for([&](const auto& s) {
      for (const auto& frame : s[session].frames) {
        if (frame.kind != BrokerFrame::Kind::Close || frame.payload.size() < 2) continue;
        code = static_cast<unsigned char>(frame.payload[0]) << 8 | static_cast<unsigned char>(frame.payload[1]);
        return true;
      }
      return false;
    }, 120s);
    return code;
  }

  std::vector<TunnelHandle> handles;
};

// Four brokers side by side, each asking four answers of about 1 MiB at once: one reading at full
// speed, one at 1 MiB/s, one at 64 KiB/s and one that stopped reading. Each answer goes as it is
// read, so the room the tunnels share holds none of them whole (only the buffers of the requests
// forwarded, and the requests), the two faster brokers get every answer, byte for byte what a held
// answer would have been, and the slower two keep their tunnels.
TEST_F(StreamedAnswerTest, BrokersAtEveryPaceAreServedSideBySideWithoutTheirAnswersHeldWhole) {
  constexpr std::size_t kBody = (1 << 20) + 1;  // its Base64 ends in a group of one byte
  constexpr int kEach = 4;
  RawHttpPeer app;
  app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody});
  auto room = std::make_shared<ProcessRoom>(64 * 1024 * 1024);
  auto timings = quiet_timings();
  timings.forwarding.request_limit = 300s;
  timings.forwarding.send_limit = 300s;

  velk::testing::BrokerScript full;
  velk::testing::BrokerScript megabyte;
  megabyte.read_rate = 1 << 20;
  velk::testing::BrokerScript slow;
  slow.read_rate = 64 * 1024;
  velk::testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  const std::size_t fast_session = open(full, timings, app.port(), room);
  const std::size_t megabyte_session = open(megabyte, timings, app.port(), room);
  const std::size_t slow_session = open(slow, timings, app.port(), room);
  const std::size_t stalled_session = open(stalled, timings, app.port(), room);
  const std::vector<std::size_t> sessions = {fast_session, megabyte_session, slow_session, stalled_session};
  for (const std::size_t session : sessions) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(broker.send_text(session, request_frame(std::to_string(session) + "-" + std::to_string(i), "GET", "/big")));
    }
  }
  for (const std::size_t session : {fast_session, megabyte_session}) {
    SCOPED_TRACE(session);
    ASSERT_TRUE(broker.wait_for(
        [&](const auto& s) { return s[session].ended || answers_in(s[session]).size() == kEach; }, 300s));
    auto got = answers(session);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach));
    std::sort(got.begin(), got.end());
    for (int i = 0; i < kEach; ++i) {
      const auto expected = response_frame_text(std::to_string(session) + "-" + std::to_string(i), 200,
                                                {{"content-length", std::to_string(kBody)}}, std::string(kBody, 'x'));
      EXPECT_TRUE(got[i] == expected) << got[i].substr(0, 200);
    }
  }
  EXPECT_FALSE(broker.sessions()[slow_session].ended);
  for (const auto& text : answers(slow_session)) EXPECT_NE(text.find(R"("statusCode":200)"), std::string::npos);
  for (const auto& session : broker.sessions()) EXPECT_FALSE(session.frame_error) << *session.frame_error;
  // The requests forwarded at once and the requests themselves; no answer of a megabyte.
  EXPECT_LT(room->peak(), sessions.size() * kEach * kForwardedRequestCost + 512 * 1024);
  EXPECT_EQ(logs.count("forcing reconnect"), 0u);
}

// Large answers whose heads came but whose bodies have not yet begun to come hold up none of the
// answers behind them, however many: they take none of the tunnel's window while they wait, the
// answers behind read ahead within it and go first, and each late one goes whole once its body
// comes.
TEST_F(StreamedAnswerTest, AnswersWhoseBodiesAreLateHoldUpNoneBehindThem) {
  constexpr std::size_t kBody = 1 << 20;
  constexpr int kBehind = 3;
  for (const int late : {1, 3}) {
    SCOPED_TRACE(std::to_string(late) + " late");
    RawHttpPeer app;
    app.answer("/late", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody, .body_held = true});
    app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody});
    auto timings = quiet_timings();
    timings.forwarding.request_limit = 300s;
    const std::size_t session = open({}, timings, app.port());
    ASSERT_TRUE(wait_for_frames(session, 1));
    for (int i = 0; i < late; ++i) {
      const std::string id = "late-" + std::to_string(i);
      ASSERT_TRUE(broker.send_text(session, request_frame(id, "GET", "/late")));
      ASSERT_TRUE(eventually([&] { return logs.contains("request_id=" + id + " path=/late status=200"); }));
    }
    for (int i = 0; i < kBehind; ++i) {
      ASSERT_TRUE(broker.send_text(session, request_frame("big-" + std::to_string(i), "GET", "/big")));
    }
    const auto first = responses(session, kBehind, 120s);
    ASSERT_EQ(first.size(), static_cast<std::size_t>(kBehind));
    for (const auto& answer : first) {
      EXPECT_TRUE(answer["requestId"].get<std::string>().starts_with("big-")) << answer["requestId"];
      EXPECT_EQ(answer["statusCode"], 200);
    }
    app.release("/late");
    const auto all = responses(session, kBehind + late, 120s);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kBehind + late));
    const auto texts = answers(session);
    for (int i = 0; i < late; ++i) {
      const std::string id = "late-" + std::to_string(i);
      EXPECT_EQ(std::count(texts.begin(), texts.end(),
                           response_frame_text(id, 200, {{"content-length", std::to_string(kBody)}},
                                               std::string(kBody, 'x'))),
                1)
          << id;
    }
    EXPECT_FALSE(broker.sessions()[session].ended);
    handles.clear();
    logs.clear();
  }
}

// Where no file can be had for it (no folder, or one that takes no file), a large answer is live:
// its message begins with what it has. A local application that then sends less than its stated
// length, or stops mid-body past the client's own limit: the broker gets no answer for it, and the
// tunnel's connection fails with 1011 (as a proxy closes its client's connection when the upstream
// body is cut), the cause logged. Another application's tunnel is served meanwhile.
TEST_F(StreamedAnswerTest, WithoutAFileAnAnswerCutShortOnceItBeganFailsItsTunnelAndNoOther) {
  struct Case {
    const char* name;
    bool stall;
    bool folder_refuses;  // else there is none
  };
  const std::filesystem::path not_a_folder = runtime_folder.path() / "not-a-folder";
  velk::testing::write_file(not_a_folder, "");
  for (const Case c : {Case{"closed early", false, false}, Case{"stalled", true, false},
                       Case{"closed early, the folder refusing", false, true}}) {
    SCOPED_TRACE(c.name);
    forget_spill_back_off();
    RawHttpPeer cut_app;
    cut_app.answer("/cut", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n",
                                         .filler_body_bytes = 1 << 20,
                                         .content_length = false,
                                         .hold_open = c.stall});
    RawHttpPeer other_app;
    other_app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 2 << 20});
    auto timings = quiet_timings();
    timings.forwarding.request_limit = 2s;
    const std::size_t cut =
        open({}, timings, cut_app.port(), nullptr, c.folder_refuses ? not_a_folder : std::filesystem::path());
    auto other_timings = quiet_timings();
    const std::size_t other = open({}, other_timings, other_app.port());
    ASSERT_TRUE(wait_for_frames(cut, 1));
    ASSERT_TRUE(wait_for_frames(other, 1));
    ASSERT_TRUE(broker.send_text(cut, request_frame("cut", "GET", "/cut")));
    ASSERT_TRUE(broker.send_text(other, request_frame("other", "GET", "/big")));
    EXPECT_EQ(close_code(cut), 1011);
    ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[cut].ended; }, 120s));
    EXPECT_TRUE(answers(cut).empty()) << answers(cut).front().substr(0, 200);
    EXPECT_TRUE(logs.contains("local app answer cut short while it streamed; failing the tunnel connection"));
    const auto served = responses(other, 1, 120s);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0]["statusCode"], 200);
    EXPECT_FALSE(broker.sessions()[other].ended);
    for (const auto& session : broker.sessions()) EXPECT_FALSE(session.frame_error) << *session.frame_error;
    EXPECT_EQ(logs.count("large answers cannot be kept on disk"), c.folder_refuses ? 1u : 0u);
    handles.clear();
    logs.clear();
  }
  forget_spill_back_off();
}

// A local application that stops mid-body, past the client's own limit or closing early, before its
// answer's message began (it begins only once the body is whole): the broker gets that answer as
// a whole 502, and the tunnel serves on, a large answer asked after it coming whole meanwhile. The
// cut answer keeps neither its window nor its file.
TEST_F(StreamedAnswerTest, AnAnswerCutShortBeforeItsMessageBeganCostsOnlyItsOwnAnswer) {
  struct Case {
    const char* name;
    bool stall;
  };
  constexpr std::size_t kOther = 2 << 20;
  for (const Case c : {Case{"closed early", false}, Case{"stalled", true}}) {
    SCOPED_TRACE(c.name);
    RawHttpPeer app;
    app.answer("/cut", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n",
                                     .filler_body_bytes = 3 << 20,
                                     .content_length = false,
                                     .hold_open = c.stall});
    app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kOther});
    auto timings = quiet_timings();
    timings.forwarding.request_limit = 2s;
    const std::size_t session = open({}, timings, app.port());
    ASSERT_TRUE(wait_for_frames(session, 1));
    ASSERT_TRUE(broker.send_text(session, request_frame("cut", "GET", "/cut")));
    ASSERT_TRUE(broker.send_text(session, request_frame("other", "GET", "/big")));
    const auto cut = answer_to(session, "cut");
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ((*cut)["statusCode"], 502);
    EXPECT_EQ(daemon::foundation::base64_decode((*cut)["bodyBase64"].get<std::string>()).value_or(""),
              "velk tunnel: failed to read local response");
    ASSERT_TRUE(answer_to(session, "other").has_value());
    const auto texts = answers(session);
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         response_frame_text("other", 200, {{"content-length", std::to_string(kOther)}},
                                             std::string(kOther, 'x'))),
              1);
    const auto sessions = broker.sessions();
    EXPECT_FALSE(sessions[session].ended);
    for (const auto& frame : sessions[session].frames) EXPECT_NE(frame.kind, BrokerFrame::Kind::Close);
    EXPECT_FALSE(logs.contains("failing the tunnel connection"));
    EXPECT_TRUE(eventually([&] { return spill_files_holding() == 0 && spill_room_held() == 0; }))
        << spill_files_holding() << " files hold bytes, " << spill_room_held() << " bytes held";
    handles.clear();
    logs.clear();
  }
}

// The files made in a folder from the watch's start on; files with a name only (unnamed ones are
// never linked into the folder).
class FilesMade {
 public:
  explicit FilesMade(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
  }
  ~FilesMade() {
    if (fd_ >= 0) ::close(fd_);
  }
  FilesMade(const FilesMade&) = delete;
  FilesMade& operator=(const FilesMade&) = delete;
  bool watching() const { return fd_ >= 0; }
  // Those made since the last call.
  std::size_t since() {
    std::size_t made = 0;
    alignas(inotify_event) std::array<char, 4096> events{};
    for (ssize_t n; (n = ::read(fd_, events.data(), events.size())) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
        ++made;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return made;
  }

 private:
  int fd_;
};

// An answer cut short before its message began gives back its part of the window with its file:
// the next answer that fits the window is read into memory whole and needs no file, though the cut
// one had filled the readers' part and more. The file the first cut answer had serves the second.
// (Named files, so that the folder shows each one made.)
TEST_F(StreamedAnswerTest, AnAnswerCutShortBeforeItsMessageBeganGivesBackItsPartOfTheWindow) {
  ScopedUnnamedSpillUnavailable named;
  FilesMade files(runtime_folder.path());
  ASSERT_TRUE(files.watching());
  // Its Base64 and head well within the readers' part, whatever the socket holds.
  constexpr std::size_t kFits = kStreamedAnswerAbove + 4 * 1024;
  static_assert(kFits / 3 * 4 + kStreamFragmentBytes / 2 < kStreamReadersMemory);
  RawHttpPeer app;
  app.answer("/cut", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n",
                                   .filler_body_bytes = 3 << 20,
                                   .content_length = false});
  app.answer("/fits", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kFits});
  const std::size_t session = open({}, quiet_timings(), app.port());
  ASSERT_TRUE(wait_for_frames(session, 1));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string cut_id = "cut-" + std::to_string(round);
    const std::uint64_t written_before = spill_bytes_written();
    ASSERT_TRUE(broker.send_text(session, request_frame(cut_id, "GET", "/cut")));
    const auto cut = answer_to(session, cut_id);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ((*cut)["statusCode"], 502);
    EXPECT_GT(spill_bytes_written(), written_before) << "the cut answer's body passed the window";
    if (round == 0) {
      EXPECT_EQ(files.since(), 1u);
    }
    const std::uint64_t written_cut = spill_bytes_written();
    const std::string fits_id = "fits-" + std::to_string(round);
    ASSERT_TRUE(broker.send_text(session, request_frame(fits_id, "GET", "/fits")));
    const auto fits = answer_to(session, fits_id);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ((*fits)["statusCode"], 200);
    EXPECT_EQ(spill_bytes_written(), written_cut) << "the answer that fits the window went to a file";
  }
  EXPECT_FALSE(broker.sessions()[session].ended);
}

// A local application that stops part-way through a large body and holds its connection: the
// large answers asked after it on the same tunnel come whole meanwhile, byte for byte, whether the
// runtime folder makes unnamed files or only named ones (which are unlinked as soon as made, so
// the folder shows none).
TEST_F(StreamedAnswerTest, AnAnswerHeldPartWayHoldsUpNoneBehindIt) {
  constexpr std::size_t kBehind = 3;
  constexpr std::size_t kBody = 2 << 20;
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named files" : "unnamed files");
    std::optional<ScopedUnnamedSpillUnavailable> without_unnamed;
    if (named) without_unnamed.emplace();
    RawHttpPeer app;
    app.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n",
                                      .filler_body_bytes = 3 << 20,
                                      .content_length = false,
                                      .hold_open = true});
    app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody});
    auto timings = quiet_timings();
    timings.forwarding.request_limit = 300s;
    const std::size_t session = open({}, timings, app.port());
    ASSERT_TRUE(wait_for_frames(session, 1));
    ASSERT_TRUE(broker.send_text(session, request_frame("held", "GET", "/held")));
    for (std::size_t i = 0; i < kBehind; ++i) {
      ASSERT_TRUE(broker.send_text(session, request_frame("big-" + std::to_string(i), "GET", "/big")));
    }
    const auto got = responses(session, kBehind, 120s);
    ASSERT_EQ(got.size(), kBehind);
    const auto texts = answers(session);
    for (std::size_t i = 0; i < kBehind; ++i) {
      EXPECT_EQ(std::count(texts.begin(), texts.end(),
                           response_frame_text("big-" + std::to_string(i), 200,
                                               {{"content-length", std::to_string(kBody)}}, std::string(kBody, 'x'))),
                1)
          << i;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime_folder.path()),
                            std::filesystem::directory_iterator()),
              0);
    EXPECT_FALSE(broker.sessions()[session].ended);
    handles.clear();
  }
}

// Every step of a spill file that may wait on its file system runs on a blocking thread. Held there,
// as a stalled file system holds it, the worker serves on: a small answer asked after the large one
// comes on the same tunnel (its message has not begun, so others go ahead of it) and, while the
// file is read back under the large answer's begun message, on another tunnel of the same worker.
// Once the step goes on, the large answer comes whole.
TEST_F(StreamedAnswerTest, AStalledSpillFileHoldsNoWorker) {
  struct Case {
    const char* name;
    SpillStep step;
    bool same_tunnel;  // else another tunnel of the worker: the large answer's message began
  };
  constexpr std::size_t kBig = 3 << 20;
  RawHttpPeer app;
  app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBig});
  app.answer("/small", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 100});
  const std::string big_text =
      response_frame_text("big", 200, {{"content-length", std::to_string(kBig)}}, std::string(kBig, 'x'));
  for (const Case c : {Case{"make", SpillStep::Make, true}, Case{"write", SpillStep::Write, true},
                       Case{"empty", SpillStep::Empty, true}, Case{"read", SpillStep::Read, false}}) {
    SCOPED_TRACE(c.name);
    // Both tunnels on its one worker.
    TunnelRuntime one_worker{1, "velk-tunnel-one"};
    std::vector<TunnelHandle> own;
    const auto open_here = [&] {
      auto handle = start_tunnel_blocking(one_worker, config(app.port()));
      if (!handle) ADD_FAILURE() << handle.error().to_string();
      if (handle) own.push_back(std::move(*handle));
      return broker.session_count() - 1;
    };
    const std::size_t session = open_here();
    const std::size_t other = open_here();
    ASSERT_TRUE(wait_for_frames(session, 1));
    ASSERT_TRUE(wait_for_frames(other, 1));
    ScopedSpillStepHeld held(c.step);
    ASSERT_TRUE(broker.send_text(session, request_frame("big", "GET", "/big")));
    // The file is emptied once its answer went.
    if (c.step == SpillStep::Empty) {
      ASSERT_TRUE(answer_to(session, "big").has_value());
    }
    ASSERT_TRUE(eventually([&] { return held.held() > 0; })) << "no step held";
    const std::size_t asked = c.same_tunnel ? session : other;
    ASSERT_TRUE(broker.send_text(asked, request_frame("small", "GET", "/small")));
    std::optional<nlohmann::json> small;
    broker.wait_for([&](const auto& s) {
      for (const auto& text : answers_in(s[asked])) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_object() && json.value("requestId", "") == "small") small = std::move(json);
      }
      return small.has_value();
    }, 60s);
    ASSERT_TRUE(small.has_value()) << "the worker waited on the file";
    EXPECT_EQ((*small)["statusCode"], 200);
    held.release();
    ASSERT_TRUE(answer_to(session, "big").has_value());
    const auto texts = answers(session);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), big_text), 1);
    for (const auto& s : broker.sessions()) EXPECT_FALSE(s.frame_error) << *s.frame_error;
    own.clear();
  }
}

// A tunnel that ends while a step of its answer's file is held on a blocking thread: the step's
// end finds the connection gone and does nothing with it, and the tunnel's files are closed after
// it, their room given back.
TEST_F(StreamedAnswerTest, ATunnelEndedWhileItsFileIsHeldClosesItsFiles) {
  constexpr std::size_t kBig = 3 << 20;
  RawHttpPeer app;
  app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBig});
  for (const SpillStep step : {SpillStep::Make, SpillStep::Write, SpillStep::Read}) {
    SCOPED_TRACE(static_cast<int>(step));
    const std::size_t room_before = spill_room_held();
    const std::size_t files_before = spill_files_open();
    TunnelRuntime one_worker{1, "velk-tunnel-one"};
    auto started = start_tunnel_blocking(one_worker, config(app.port()));
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    std::optional<TunnelHandle> handle(std::move(*started));
    const std::size_t session = broker.session_count() - 1;
    ASSERT_TRUE(wait_for_frames(session, 1));
    ScopedSpillStepHeld held(step);
    ASSERT_TRUE(broker.send_text(session, request_frame("big", "GET", "/big")));
    ASSERT_TRUE(eventually([&] { return held.held() > 0; })) << "no step held";
    handle.reset();
    held.release();
    EXPECT_TRUE(eventually([&] { return spill_files_open() == files_before; }))
        << spill_files_open() - files_before << " files still open";
    EXPECT_TRUE(eventually([&] { return spill_room_held() == room_before; }))
        << spill_room_held() << " bytes of room still held";
  }
}

// A streamed answer goes in fragments about as large as a fragment may be, the head with the first
// body bytes: each fragment is a write and a frame of its own, and the local server's chunks are
// far smaller. Only the last may be smaller.
TEST_F(StreamedAnswerTest, AStreamedAnswerGoesInWholeFragmentsTheHeadWithItsFirstBodyBytes) {
  velk::testing::TempDir site;
  const std::vector<std::size_t> sizes = {(256 << 10) + 1, 1 << 20, 3 << 20};
  for (const std::size_t size : sizes) site.write(std::to_string(size) + ".bin", std::string(size, 'y'));
  auto server = start_local_app_server(runtime, site.path(), 0);
  ASSERT_TRUE(server.has_value()) << server.error().to_string();
  const std::size_t session = open({}, quiet_timings(), server->port());
  ASSERT_TRUE(wait_for_frames(session, 1));
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string id = "f" + std::to_string(size);
    ASSERT_TRUE(broker.send_text(session, request_frame(id, "GET", "/" + std::to_string(size) + ".bin")));
    ASSERT_TRUE(answer_to(session, id).has_value());
    const auto sessions = broker.sessions();
    const auto& frames = sessions[session].frames;
    const auto frame = std::find_if(frames.begin(), frames.end(), [&](const auto& f) {
      return f.payload.find(R"("requestId":")" + id + "\"") != std::string::npos;
    });
    ASSERT_NE(frame, frames.end());
    const std::vector<std::size_t>& fragments = frame->fragments;
    ASSERT_FALSE(fragments.empty());
    for (std::size_t i = 0; i + 1 < fragments.size(); ++i) {
      EXPECT_GE(fragments[i], kStreamFragmentBytes - kStreamLeastRoom) << i;
      EXPECT_LE(fragments[i], kStreamFragmentBytes + kStreamTextSlack) << i;
    }
    EXPECT_GT(fragments.front(), frame->payload.find(R"("bodyBase64":")") + kStreamLeastRoom);
  }
}

// An answer of exactly 256 KiB is held whole, drawing its frame's bytes on the process's room; one
// byte more and it streams, holding none of it.
TEST_F(StreamedAnswerTest, AnAnswerOfExactly256KiBIsHeldWholeAndOneByteMoreStreams) {
  struct Case {
    std::size_t body;
    bool streamed;
  };
  for (const Case c : {Case{kStreamedAnswerAbove, false}, Case{kStreamedAnswerAbove + 1, true}}) {
    SCOPED_TRACE(c.body);
    RawHttpPeer app;
    app.answer("/a", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = c.body});
    auto room = std::make_shared<ProcessRoom>(64 * 1024 * 1024);
    const std::size_t session = open({}, quiet_timings(), app.port(), room);
    ASSERT_TRUE(wait_for_frames(session, 1));
    ASSERT_TRUE(broker.send_text(session, request_frame("a", "GET", "/a")));
    ASSERT_TRUE(answer_to(session, "a").has_value());
    EXPECT_EQ(answers(session).front(), response_frame_text("a", 200, {{"content-length", std::to_string(c.body)}},
                                                            std::string(c.body, 'x')));
    // Beside the answer: the request held and the buffers of the one forwarded.
    const std::size_t others = kForwardedRequestCost + kHeldRequestCost + 64 * 1024;
    if (c.streamed) {
      EXPECT_LT(room->peak(), others);
    } else {
      EXPECT_GE(room->peak(), daemon::foundation::base64_encoded_length(c.body));
    }
    handles.clear();
  }
}

// What the tunnel has read of the bytes `app` sent since its count stood at `from`: those sent, less
// what the app's socket still holds and what the tunnel's has not read. None while bytes move
// between two looks (the kernel's table is not read at one instant).
std::optional<std::uint64_t> read_by_tunnel(const RawHttpPeer& app, std::uint64_t from) {
  const auto look = [&] {
    // The count first: bytes sent after it show between, and make the read seem smaller, never larger.
    const std::uint64_t sent = app.bytes_sent() - from;
    std::uint64_t between = 0;
    for (const auto& row : velk::testing::tcp_sockets()) {
      if (row.local_port == app.port() && row.remote_port != 0) between += row.tx_queue;
      if (row.remote_port == app.port()) between += row.rx_queue;
    }
    return std::pair(sent, between);
  };
  const auto first = look();
  if (look() != first || first.second > first.first) return std::nullopt;
  return first.first - first.second;
}

// An answer whose body comes once the tunnel's socket is full (an answer ahead of it was written
// and the broker takes nothing): the readers' part of the window counts what the socket holds
// unsent (up to what leaves a read's room), so the answer reads no more than the rest, whether the
// kernel or the tunnel holds the socket to its mark (130-170 KiB unsent here).
TEST_F(StreamedAnswerTest, TheReadersPartOfTheWindowCountsWhatTheSocketHoldsUnsent) {
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "held by the kernel" : "held by the tunnel");
    RawHttpPeer app;
    // Of unknown length, so held whole and written as one frame: more than the socket and the
    // broker's buffer take.
    app.answer("/ahead", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 2 << 20,
                                       .content_length = false});
    // Streamed: its head at once (its stream opens then), its body once released.
    const std::string late = kernel ? "/late-kernel" : "/late-tunnel";
    app.answer(late, RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 1 << 20, .body_held = true});
    velk::testing::BrokerScript stalled;
    stalled.read_limit = 64 * 1024;
    auto timings = quiet_timings();
    timings.kernel_holds_unsent = kernel;
    const std::size_t session = open(stalled, timings, app.port());
    ASSERT_TRUE(broker.send_text(session, request_frame("late", "GET", late)));
    ASSERT_TRUE(eventually([&] { return logs.contains("proxied tunnel request to local app"); }));
    ASSERT_TRUE(broker.send_text(session, request_frame("ahead", "GET", "/ahead")));
    // The watch looks at the socket once its sends have not moved for a while.
    ASSERT_TRUE(eventually([&] { return logs.contains("tunnel sends stalled"); }, 60s));
    // The last case's socket may still be draining its end.
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = connection_to(cloud.port())) >= 0; }, 30s));
    const auto unsent = unsent_bytes(fd);
    ASSERT_TRUE(unsent.has_value());
    const std::size_t counted = std::min(*unsent, kSocketHeldInWindow);
    ASSERT_GT(counted, kStreamLeastRoom);
    const std::uint64_t from = app.bytes_sent();
    app.release(late);
    // Its text in the window, as Base64.
    const auto read_text = [&]() -> std::optional<std::size_t> {
      const auto read = read_by_tunnel(app, from);
      if (!read) return std::nullopt;
      return daemon::foundation::base64_encoded_length(static_cast<std::size_t>(*read));
    };
    // It reads as far as its part of the window lets it...
    ASSERT_TRUE(eventually([&] {
      const auto text = read_text();
      return text && *text > 0 && *text + counted + kStreamLeastRoom + kStreamTextSlack > kStreamReadersMemory;
    })) << counted;
    // ... and no further.
    std::size_t most = 0;
    EXPECT_FALSE(eventually([&] {
      const auto text = read_text();
      if (text) most = std::max(most, *text);
      return most + counted > kStreamReadersMemory + kStreamTextSlack;
    }, 1s)) << most << " read with " << counted << " unsent";
    RecordProperty(kernel ? "kernel_unsent" : "tunnel_unsent", static_cast<int>(counted));
    RecordProperty(kernel ? "kernel_read" : "tunnel_read", static_cast<int>(most));
    // Its reader ended, it says nothing more of its sends.
    for (auto& handle : handles) handle.shutdown();
    handles.clear();
    logs.clear();
  }
}

// The worker busy with other work for a while, as a worker serving many tunnels, a sanitizer build
// or a busy host keeps it.
void keep_the_worker_busy(std::chrono::milliseconds work) {
  const auto until = std::chrono::steady_clock::now() + work;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A stream whose window takes a small piece at a time, and whose every piece costs its worker a
// while of other work.
class BusyWorkerStream : public AnswerStream {
 public:
  explicit BusyWorkerStream(std::chrono::milliseconds work_per_piece) : work_(work_per_piece) {}
  std::size_t room() override { return kWindow; }
  void wait_for_room(std::function<void(bool)>) override { ADD_FAILURE() << "the window never fills"; }
  std::string& text() override { return text_; }
  void appended(bool last) override {
    written += text_.size();
    text_.clear();
    ended = last;
    keep_the_worker_busy(work_);
  }
  bool cut(const std::string& why) override {
    cut_why = why;
    return true;
  }

  static constexpr std::size_t kWindow = 64 * 1024;
  std::size_t written = 0;
  bool ended = false;
  std::string cut_why;

 private:
  std::chrono::milliseconds work_;
  std::string text_;
};

// The client's own limit is the local application's: once the head is in, it counts the waits for
// the body's bytes, not the worker's other work between the reads. Here the application sends its
// whole body at once, and the worker's work while the body is read sums to twice the limit: spread
// between the pieces of a streamed answer, or at the start of one held whole.
TEST(LocalAppLimitTest, TheWorkersOtherWorkWhileABodyIsReadIsNotCountedAgainstTheLocalApp) {
  constexpr std::size_t kBody = 2 << 20;
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "held whole");
    RawHttpPeer app;
    app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody});
    ForwardingLimits limits;
    limits.request_limit = 3s;
    limits.process_room = std::make_shared<ProcessRoom>(64 * 1024 * 1024);
    const std::chrono::milliseconds work = 2 * limits.request_limit;
    boost::asio::io_context context;
    auto client = build_http_client(context, limits);
    // Each read of the stream takes three quarters of its window: about 43 pieces.
    auto stream = std::make_shared<BusyWorkerStream>(work * 3 / 4 * BusyWorkerStream::kWindow / kBody);
    const auto url = build_local_url(app.port(), "/big", "");
    ASSERT_TRUE(url.has_value());
    std::optional<LocalResponse> done;
    const auto place_body = [&](int, const HeaderLines&, std::size_t length) {
      BodyPlace place;
      place.buffer.resize(length);
      place.progress = [&work, busy = true](std::string&, std::size_t) mutable {
        if (std::exchange(busy, false)) keep_the_worker_busy(work);
      };
      return place;
    };
    const auto stream_body = [&](int, const HeaderLines&, std::size_t) { return stream; };
    client->fetch(
        LocalRequest{"GET", *url, {}, std::nullopt, {}}, {},
        [&](LocalResponse response) { done = std::move(response); }, place_body,
        streamed ? StreamBody(stream_body) : StreamBody());
    context.run();
    ASSERT_TRUE(done.has_value());
    if (streamed) {
      EXPECT_EQ(done->outcome, LocalResponse::Outcome::Streamed);
      EXPECT_EQ(stream->cut_why, "");
      EXPECT_TRUE(stream->ended);
      EXPECT_EQ(stream->written, daemon::foundation::base64_encoded_length(kBody) + kResponseFrameStreamTail.size());
    } else {
      EXPECT_EQ(done->outcome, LocalResponse::Outcome::Complete) << done->error;
      EXPECT_EQ(done->body_size, kBody);
    }
  }
}

}  // namespace
}  // namespace velk::tunnel
