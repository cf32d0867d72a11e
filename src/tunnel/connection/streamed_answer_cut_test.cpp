// A large answer cut short or held part-way: before its message began it costs only its own answer
// and gives back its window and its file; once begun without a file, it fails its tunnel and no
// other; held, it holds up none of the answers behind it.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_peer.h"
#include "testing/temp_dir.h"
#include "tunnel/connection/answer_spill.h"
#include "tunnel/wire/protocol.h"
#include "tunnel/connection/stream_window.h"
#include "tunnel/connection/streamed_answer_test_support.h"

namespace velk::tunnel {
namespace {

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

}  // namespace
}  // namespace velk::tunnel
