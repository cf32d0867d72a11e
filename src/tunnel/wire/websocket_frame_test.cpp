#include "tunnel/wire/websocket_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace velk::tunnel {
namespace {

constexpr MaskKey kKey{0x12, 0x34, 0xab, 0xcd};

TEST(WebSocketFrameHead, TakesTheShortestLengthFormAndEndsWithTheKey) {
  struct Case {
    std::uint64_t size;
    std::vector<unsigned char> length_bytes;  // the second byte onwards, before the key
  };
  const Case cases[] = {
      {0, {0x80}},
      {125, {0x80 | 125}},
      {126, {0x80 | 126, 0x00, 126}},
      {65535, {0x80 | 126, 0xff, 0xff}},
      {65536, {0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {(std::uint64_t{1} << 40) + 5, {0x80 | 127, 0, 0, 1, 0, 0, 0, 0, 5}},
  };
  for (const auto& c : cases) {
    const auto head = masked_text_frame_head(c.size, kKey);
    std::vector<unsigned char> expected{0x81};
    expected.insert(expected.end(), c.length_bytes.begin(), c.length_bytes.end());
    expected.insert(expected.end(), kKey.begin(), kKey.end());
    EXPECT_EQ(std::vector<unsigned char>(head.bytes.begin(), head.bytes.begin() + head.size), expected) << c.size;
    const auto extent = frame_extent(head.bytes.data(), head.size);
    ASSERT_TRUE(extent.has_value()) << c.size;
    EXPECT_EQ(extent->size, head.size + c.size);
    EXPECT_FALSE(extent->close);
  }
}

TEST(WebSocketFrameMask, MatchesTheBytewiseRuleAtEveryLengthAndOffset) {
  std::string original(300, '\0');
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 7 + 3);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t size = 0; size + offset <= original.size(); size += (size < 40 ? 1 : 37)) {
      std::string text = original;
      mask_in_place(text.data() + offset, size, kKey);
      for (std::size_t i = 0; i < text.size(); ++i) {
        const bool inside = i >= offset && i < offset + size;
        const auto want = inside ? static_cast<char>(static_cast<unsigned char>(original[i]) ^ kKey[(i - offset) % 4])
                                 : original[i];
        ASSERT_EQ(text[i], want) << "offset " << offset << " size " << size << " byte " << i;
      }
      mask_in_place(text.data() + offset, size, kKey);
      ASSERT_EQ(text, original);
    }
  }
}

TEST(WebSocketFrameExtent, ReadsOtherWritersFramesAndWaitsForAWholeHead) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::optional<std::uint64_t> size;
    bool close = false;
  };
  const Case cases[] = {
      {{0x8a, 0x80 | 3, 1, 2, 3, 4}, 2 + 4 + 3},             // a masked pong
      {{0x88, 0x80 | 2, 1, 2, 3, 4}, 2 + 4 + 2, true},       // a masked close
      {{0x89, 0x05}, 2 + 5},                                  // unmasked ping
      {{0x81, 0x80 | 126, 0x01, 0x00}, 4 + 4 + 256},
      {{0x81}, std::nullopt},
      {{0x81, 0x80 | 126, 0x01}, std::nullopt},
      {{0x82, 0x80 | 127, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto extent = frame_extent(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(extent.has_value(), c.size.has_value());
    if (!extent) continue;
    EXPECT_EQ(extent->size, *c.size);
    EXPECT_EQ(extent->close, c.close);
  }
}

// Server frames in any cut into reads: those RFC 6455 fails where Beast 1.81 does not, or with
// another code, are found at the frame at fault, whatever came before it; well-formed ones pass,
// each message and control frame counted once it is in whole.
TEST(InboundFrameCheck, FindsTheFramesBeastLetsThroughOrAnswersWithAnotherCode) {
  using Bytes = std::vector<unsigned char>;
  const auto text = [](std::string_view payload, unsigned char first = 0x81) {
    Bytes frame{first};
    if (payload.size() < 126) {
      frame.push_back(static_cast<unsigned char>(payload.size()));
    } else {
      frame.insert(frame.end(), {126, static_cast<unsigned char>(payload.size() >> 8), static_cast<unsigned char>(payload.size())});
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  };
  const auto join = [](std::initializer_list<Bytes> frames) {
    Bytes all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
  };
  const Bytes ping = text("{}", 0x89);
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::uint16_t> code;
    std::size_t clean;  // bytes before the frame at fault
    std::uint64_t whole = 0;  // without one: the messages and control frames read whole
  };
  const Case cases[] = {
      {"whole messages, a ping between fragments", join({text("{\"a\":\"\xc3\xa9\"}"), text("{\"b\"", 0x01), ping, text(":1}", 0x80),
                                                         text(std::string(300, 'x'))}), std::nullopt, 0, 4},
      {"a character cut by fragments, finished in the last",
       join({text("\xe2", 0x01), text("\x82", 0x00), text("\xac", 0x80)}), std::nullopt, 0, 1},
      {"a character cut before an empty final fragment", join({ping, text("{\xe2\x82", 0x01), text("", 0x80), ping}), 1007,
       ping.size() + 5},
      {"the same cut in one-byte fragments", join({text("\xf0", 0x01), text("\x9f", 0x00), text("\x98", 0x00), text("", 0x80)}),
       1007, 9},
      {"an empty final fragment after whole characters", join({text("\xe2\x82\xac", 0x01), text("", 0x80)}), std::nullopt, 0, 1},
      {"a close whose reason is UTF-8", Bytes{0x88, 4, 0x03, 0xe8, 'o', 'k'}, std::nullopt, 0, 1},
      {"a close whose reason is not", join({ping, Bytes{0x88, 4, 0x03, 0xe8, 0xff, 0xfe}}), 1007, ping.size()},
      {"a close with a reserved code, left to Beast", Bytes{0x88, 4, 0x03, 0xed, 0xff, 0xfe}, std::nullopt, 0, 1},
      {"a close with 5000, past the defined codes", join({ping, Bytes{0x88, 2, 0x13, 0x88}}), 1002, ping.size()},
      {"a close with 65535", Bytes{0x88, 4, 0xff, 0xff, 'o', 'k'}, 1002, 0},
      {"a close with 4999", Bytes{0x88, 2, 0x13, 0x87}, std::nullopt, 0, 1},
      {"a 64-bit length with its top bit set", join({ping, Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1, 'x'}}), 1002, ping.size()},
      {"a 64-bit length without, its payload not in yet", Bytes{0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    for (const std::size_t cut : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", read " + std::to_string(cut) + " bytes at a time");
      InboundFrameCheck check;
      std::optional<FrameFault> fault;
      std::size_t clean = 0;
      for (std::size_t at = 0; at < c.bytes.size() && !fault; at += cut) {
        const std::size_t size = std::min(cut, c.bytes.size() - at);
        const auto verdict = check.look(c.bytes.data() + at, size);
        clean += verdict.clean;
        fault = verdict.fault;
      }
      ASSERT_EQ(fault.has_value(), c.code.has_value());
      if (!fault) {
        EXPECT_EQ(check.frames_whole(), c.whole);
        continue;
      }
      EXPECT_EQ(fault->close_code, *c.code);
      // All before the frame at fault goes on; of the frame itself, only what earlier reads held.
      if (cut == c.bytes.size()) {
        EXPECT_EQ(clean, c.clean);
      } else {
        EXPECT_GE(clean, c.clean);
      }
    }
  }
}

// Beast refuses 1014, registered after its table was written: the byte that makes 1014 of 1000
// is pointed out, however the close comes in pieces, and only for that code.
TEST(InboundFrameCheck, PointsOutTheCodeByteOf1014ForBeastToBeHanded1000) {
  using Bytes = std::vector<unsigned char>;
  const Bytes close_1014{0x88, 4, 0x03, 0xf6, 'o', 'k'};
  for (const std::size_t cut : {std::size_t{1}, std::size_t{3}, close_1014.size()}) {
    SCOPED_TRACE("read " + std::to_string(cut) + " bytes at a time");
    InboundFrameCheck check;
    std::optional<std::size_t> recoded;
    for (std::size_t at = 0; at < close_1014.size(); at += cut) {
      const auto verdict = check.look(close_1014.data() + at, std::min(cut, close_1014.size() - at));
      ASSERT_FALSE(verdict.fault);
      if (verdict.recode_at) recoded = at + *verdict.recode_at;
    }
    EXPECT_EQ(recoded, 3u);
    EXPECT_TRUE(check.peer_closed());
  }
  for (const Bytes& other : {Bytes{0x88, 2, 0x03, 0xe8}, Bytes{0x88, 2, 0x03, 0xf3}, Bytes{0x81, 2, 0x03, 0xf6}}) {
    InboundFrameCheck check;
    EXPECT_FALSE(check.look(other.data(), other.size()).recode_at);
  }
}

TEST(WebSocketMaskKeys, AreDrawnFreshAcrossBatches) {
  MaskKeys keys;
  std::vector<MaskKey> seen;
  for (int i = 0; i < 200; ++i) {
    const auto key = keys.next();
    ASSERT_TRUE(key.has_value());
    seen.push_back(*key);
  }
  std::sort(seen.begin(), seen.end());
  // 200 draws of 32 random bits: a repeat is a sign of a batch handed out twice.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

}  // namespace
}  // namespace velk::tunnel
