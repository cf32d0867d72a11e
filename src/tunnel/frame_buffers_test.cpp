#include "tunnel/frame_buffers.h"


#include <gtest/gtest.h>

namespace velk::tunnel {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

TEST(FrameBuffers, ABufferTakenIsNeverHandedOutAgainUntilItIsGivenBack) {
  FrameBuffers buffers;
  std::string first = buffers.take(kMiB);
  first.assign(kMiB, 'a');
  const char* first_bytes = first.data();
  buffers.give(std::move(first));
  ASSERT_EQ(buffers.kept(), 1u);

  // The kept buffer goes to one taker only, emptied; the second gets a buffer of its own.
  std::string one = buffers.take(kMiB);
  std::string two = buffers.take(kMiB);
  EXPECT_EQ(one.data(), first_bytes);
  EXPECT_TRUE(one.empty());
  EXPECT_GE(one.capacity(), kMiB);
  EXPECT_NE(two.data(), one.data());
  EXPECT_GE(two.capacity(), kMiB);
  EXPECT_EQ(buffers.kept(), 0u);
  EXPECT_EQ(buffers.kept_bytes(), 0u);
}

TEST(FrameBuffers, TheSmallestBufferWithRoomIsTaken) {
  FrameBuffers buffers;
  std::string small = buffers.take(kMiB);
  std::string large = buffers.take(8 * kMiB);
  const char* small_bytes = small.data();
  const char* large_bytes = large.data();
  buffers.give(std::move(large));
  buffers.give(std::move(small));
  EXPECT_EQ(buffers.take(2 * kMiB).data(), large_bytes);  // the small one has no room
  EXPECT_EQ(buffers.take(kMiB / 2).data(), small_bytes);
}

TEST(FrameBuffers, KeepsNoMoreThanItsBoundsAndGivesTheProcessCountBack) {
  const std::size_t before = FrameBuffers::process_kept_bytes();
  {
    FrameBuffers buffers({.buffers = 2, .smallest = 64 * 1024, .process_bytes = 64 * kMiB});
    std::vector<std::string> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(buffers.take(kMiB));
    taken.push_back(buffers.take(1024));
    for (auto& b : taken) buffers.give(std::move(b));
    EXPECT_EQ(buffers.kept(), 2u);  // the count bound; the small one is not kept at all
    EXPECT_GE(buffers.kept_bytes(), 2 * kMiB);
    EXPECT_EQ(FrameBuffers::process_kept_bytes(), before + buffers.kept_bytes());
  }
  EXPECT_EQ(FrameBuffers::process_kept_bytes(), before);

  // The bound in bytes holds across pools.
  FrameBuffers a({.buffers = 8, .smallest = 64 * 1024, .process_bytes = before + 3 * kMiB});
  FrameBuffers b({.buffers = 8, .smallest = 64 * 1024, .process_bytes = before + 3 * kMiB});
  a.give(a.take(2 * kMiB));
  b.give(b.take(2 * kMiB));
  EXPECT_EQ(a.kept() + b.kept(), 1u);
  a.release();
  b.release();
  EXPECT_EQ(FrameBuffers::process_kept_bytes(), before);
}

}  // namespace
}  // namespace velk::tunnel
