#include "tunnel/wire/frame_buffers.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

constexpr std::size_t kBufferMiB = 1024 * 1024;

TEST(FrameBuffers, ABufferTakenIsNeverHandedOutAgainUntilItIsGivenBack) {
  FrameBuffers buffers;
  std::string first = buffers.take(kBufferMiB);
  first.assign(kBufferMiB, 'a');
  const char* first_bytes = first.data();
  buffers.give(std::move(first));
  ASSERT_EQ(buffers.kept(), 1u);

  // The kept buffer goes to one taker only, emptied; the second gets a buffer of its own.
  std::string one = buffers.take(kBufferMiB);
  std::string two = buffers.take(kBufferMiB);
  EXPECT_EQ(one.data(), first_bytes);
  EXPECT_TRUE(one.empty());
  EXPECT_GE(one.capacity(), kBufferMiB);
  EXPECT_NE(two.data(), one.data());
  EXPECT_GE(two.capacity(), kBufferMiB);
  EXPECT_EQ(buffers.kept(), 0u);
  EXPECT_EQ(buffers.kept_bytes(), 0u);
}

TEST(FrameBuffers, TheSmallestBufferWithRoomIsTaken) {
  FrameBuffers buffers;
  std::string small = buffers.take(kBufferMiB);
  std::string large = buffers.take(8 * kBufferMiB);
  const char* small_bytes = small.data();
  const char* large_bytes = large.data();
  buffers.give(std::move(large));
  buffers.give(std::move(small));
  EXPECT_EQ(buffers.take(2 * kBufferMiB).data(), large_bytes);  // the small one has no room
  EXPECT_EQ(buffers.take(kBufferMiB / 2).data(), small_bytes);
}

TEST(FrameBuffers, KeepsNoMoreThanItsBoundsAndGivesTheProcessCountBack) {
  const std::size_t before = FrameBuffers::process_kept_bytes();
  {
    FrameBuffers buffers({.buffers = 2, .smallest = 64 * 1024, .process_bytes = 64 * kBufferMiB});
    std::vector<std::string> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(buffers.take(kBufferMiB));
    taken.push_back(buffers.take(1024));
    for (auto& b : taken) buffers.give(std::move(b));
    EXPECT_EQ(buffers.kept(), 2u);  // the count bound; the small one is not kept at all
    EXPECT_GE(buffers.kept_bytes(), 2 * kBufferMiB);
    EXPECT_EQ(FrameBuffers::process_kept_bytes(), before + buffers.kept_bytes());
  }
  EXPECT_EQ(FrameBuffers::process_kept_bytes(), before);

  // The bound in bytes holds across pools.
  FrameBuffers a({.buffers = 8, .smallest = 64 * 1024, .process_bytes = before + 3 * kBufferMiB});
  FrameBuffers b({.buffers = 8, .smallest = 64 * 1024, .process_bytes = before + 3 * kBufferMiB});
  a.give(a.take(2 * kBufferMiB));
  b.give(b.take(2 * kBufferMiB));
  EXPECT_EQ(a.kept() + b.kept(), 1u);
  a.release();
  b.release();
  EXPECT_EQ(FrameBuffers::process_kept_bytes(), before);
}

// Answers `in_flight` at a time, as a busy connection has them: each wave's buffers are taken,
// filled and given back once all are written.
struct Wave {
  std::size_t answers;
  std::size_t in_flight;
  std::function<std::size_t(std::size_t answer)> size;
};

// How many takes the pool served with fresh memory: during the first wave, and after it.
std::pair<std::size_t, std::size_t> fresh_takes(FrameBuffers& buffers, const Wave& load) {
  std::size_t first_wave = 0;
  for (std::size_t done = 0; done < load.answers; done += load.in_flight) {
    std::vector<std::string> taken;
    for (std::size_t i = done; i < std::min(load.answers, done + load.in_flight); ++i) {
      const std::size_t size = load.size(i);
      taken.push_back(buffers.take(size));
      EXPECT_GE(taken.back().capacity(), size);
      taken.back().assign(size, 'x');
    }
    for (auto& b : taken) buffers.give(std::move(b));
    if (done == 0) first_wave = buffers.fresh();
  }
  return {first_wave, buffers.fresh() - first_wave};
}

struct VaryingSizes {
  const char* name;
  Wave load;
  std::size_t fresh_after_first_wave;  // at most
};

TEST(FrameBuffers, FramesOfVaryingSizesAreServedFromKeptBuffersAfterWarmUp) {
  constexpr std::size_t kFrame = 1'400'000;  // a 1 MiB answer in Base64 with its head
  const VaryingSizes cases[] = {
      // Request ids one character longer, as from "r9" to "r10", and on.
      {"growing by a byte, one in flight", {600, 1, [](std::size_t i) { return kFrame + i; }}, 0},
      {"growing by a byte, 8 in flight", {1'200, 8, [](std::size_t i) { return kFrame + i; }}, 0},
      // Past a class boundary the kept buffers are grown once each.
      {"growing by a byte across a class", {2'400, 8, [](std::size_t i) { return 1'572'000 + i; }}, 8},
      {"alternating each answer", {800, 8, [](std::size_t i) { return i % 2 == 0 ? kFrame : 200'000; }}, 0},
      {"alternating each answer, 3 in flight", {600, 3, [](std::size_t i) { return i % 2 == 0 ? kFrame : 11'200'000; }}, 3},
      // A wave of smaller answers first fills the pool; larger ones then take its place.
      {"alternating each wave", {800, 8, [](std::size_t i) { return i / 8 % 2 == 0 ? 1'100'000 : kFrame; }}, 8},
      {"alternating in waves of five", {800, 8, [](std::size_t i) { return i / 5 % 2 == 0 ? 1'100'000 : kFrame; }}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBuffers buffers({.buffers = 8, .smallest = 64 * 1024, .process_bytes = 1024 * kBufferMiB});
    const auto [first_wave, after] = fresh_takes(buffers, c.load);
    EXPECT_EQ(first_wave, c.load.in_flight) << "the first wave is made fresh";
    EXPECT_LE(after, c.fresh_after_first_wave) << "of " << c.load.answers << " answers";
    EXPECT_LE(buffers.kept(), 8u);
  }
}

TEST(FrameBuffers, RoomIsRoundedUpToAClassOfAtMostAQuarterMore) {
  for (const std::size_t size : {std::size_t{65'536}, std::size_t{65'537}, std::size_t{1'048'576},
                                 std::size_t{1'400'000}, std::size_t{11'184'900}, std::size_t{8 * kBufferMiB + 1}}) {
    const std::size_t room = frame_buffer_class(size);
    EXPECT_GE(room, size);
    EXPECT_LE(room, size + size / 4) << size;
    EXPECT_EQ(frame_buffer_class(room), room) << "a class is its own class";
  }
  FrameBuffers buffers;
  const std::string made = buffers.take(1'400'000);
  EXPECT_EQ(made.capacity(), frame_buffer_class(1'400'000));
  // Neighbouring sizes share a class.
  EXPECT_EQ(frame_buffer_class(1'400'000), frame_buffer_class(1'400'064));
}

TEST(FrameBuffers, ALargerBufferGivenToAFullPoolReplacesTheSmallestWithinTheBounds) {
  const std::size_t before = FrameBuffers::process_kept_bytes();
  FrameBuffers buffers({.buffers = 2, .smallest = 64 * 1024, .process_bytes = before + 8 * kBufferMiB});
  std::string one = buffers.take(kBufferMiB);
  std::string two = buffers.take(2 * kBufferMiB);
  std::string three = buffers.take(3 * kBufferMiB);
  std::string huge = buffers.take(16 * kBufferMiB);
  const char* three_bytes = three.data();
  buffers.give(std::move(one));
  buffers.give(std::move(two));
  buffers.give(std::move(three));  // in place of the 1 MiB one
  EXPECT_EQ(buffers.kept(), 2u);
  EXPECT_EQ(buffers.kept_bytes(), frame_buffer_class(2 * kBufferMiB) + frame_buffer_class(3 * kBufferMiB));
  buffers.give(std::move(huge));  // larger, but past the process's bytes
  EXPECT_EQ(buffers.kept_bytes(), frame_buffer_class(2 * kBufferMiB) + frame_buffer_class(3 * kBufferMiB));
  EXPECT_EQ(FrameBuffers::process_kept_bytes(), before + buffers.kept_bytes());
  EXPECT_EQ(buffers.take(3 * kBufferMiB).data(), three_bytes);
  // A small answer leaves the kept buffers alone.
  EXPECT_LT(buffers.take(1024).capacity(), 64 * 1024u);
  EXPECT_EQ(buffers.kept(), 1u);
}

class FrameBuffersInATunnel : public TunnelTest {};

TEST_F(FrameBuffersInATunnel, AnswersToIdsOfGrowingLengthAreReadIntoKeptBuffers) {
  velk::testing::TempDir site;
  site.write("page.bin", std::string(100'000, 'p'));
  auto server = start_local_app_server(runtime, site.path(), 0);
  ASSERT_TRUE(server) << server.error().to_string();
  // Answers are kept without their bodies: the waits look at every frame on every change, which
  // for 96 bodies kept whole grows past their limit under a sanitizer.
  broker.condense_texts([](std::string_view text) {
    const auto body = text.find(R"(,"bodyBase64")");
    return body == std::string_view::npos ? std::string(text) : std::string(text.substr(0, body)) + "}";
  });
  auto handle = start(config(server->port()));
  const std::size_t session = broker.session_count() - 1;
  const auto answers_in = [&](std::size_t count) {
    return broker.wait_for([&](const auto& s) {
      std::size_t n = 0;
      for (const auto& text : s[session].texts()) n += text.find(R"("type":"http.response")") != std::string::npos;
      return n >= count;
    });
  };
  // Eight in flight, each wave's ids a character longer than the last one's, so each frame is a
  // byte longer than the one whose buffer it gets. The pool fills up to the most answers ever in
  // flight at once (8), which the first wave need not reach; its buffers may be grown once more
  // where the frames' sizes cross a size class. Beyond that no answer gets a fresh buffer.
  const std::size_t before = FrameBuffers::process_fresh();
  constexpr std::size_t kWaves = 12;
  for (std::size_t wave = 0; wave < kWaves; ++wave) {
    for (int k = 0; k < 8; ++k) {
      const std::string id = std::to_string(k) + std::string(wave + 1, 'w');
      ASSERT_TRUE(broker.send_text(session, request_frame(id, "GET", "/page.bin")));
    }
    ASSERT_TRUE(answers_in((wave + 1) * 8));
  }
  EXPECT_LE(FrameBuffers::process_fresh() - before, 2 * 8u) << "fresh buffers for " << kWaves * 8 << " answers";
  const auto all = responses(session, kWaves * 8);
  ASSERT_EQ(all.size(), kWaves * 8);
  for (const auto& answer : all) EXPECT_EQ(answer["statusCode"], 200);
}

}  // namespace
}  // namespace velk::tunnel
