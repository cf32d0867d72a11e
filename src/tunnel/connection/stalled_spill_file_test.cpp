// The steps of a large answer's file held on a blocking thread, as a stalled file system holds
// them: the worker serves its tunnels on meanwhile, and a tunnel ended then closes its files once
// the step goes on.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/raw_http_peer.h"
#include "tunnel/connection/answer_spill.h"
#include "tunnel/runtime/runtime.h"
#include "tunnel/wire/protocol.h"
#include "tunnel/connection/streamed_answer_test_support.h"

namespace velk::tunnel {
namespace {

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
  // Its second half a while after the first, so that the first is read ahead into a file.
  app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBig, .body_gap = 1s});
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
  // Its second half a while after the first, so that the first is read ahead into a file.
  app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBig, .body_gap = 1s});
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

}  // namespace
}  // namespace velk::tunnel
