#include "tunnel/websocket_frame.h"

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
