#include "daemon/foundation/large_allocations.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testing/growing_limits.h"
#include "testing/refused_thread_starts.h"

namespace velk::daemon::foundation {
namespace {

// The "VmFlags" of the mapping that holds `address`, as /proc/self/smaps lists them; none where no
// mapping holds it.
std::optional<std::string> mapping_flags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    // A mapping's first line: "start-end perms offset device inode [path]".
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return " " + line.substr(8) + " ";
  }
  return std::nullopt;
}

// True where this kernel takes the advice at all (it has transparent huge pages).
bool kernel_takes_huge_page_advice() {
  constexpr std::size_t kProbe = 4 * 1024 * 1024;
  void* probe = ::mmap(nullptr, kProbe, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool taken = ::madvise(probe, kProbe, MADV_HUGEPAGE) == 0;
  ::munmap(probe, kProbe);
  return taken;
}

// A transfer's large room is advised for huge pages before anything is written to it (the kernel
// marks the mapping "hg"), its contents kept.
TEST(LargeAllocations, LargeTransferRoomIsAdvisedForHugePages) {
  if (!kernel_takes_huge_page_advice()) GTEST_SKIP() << "this kernel has no transparent huge pages to advise";
  const std::string head = "{\"body\":\"";
  std::string text = head;
  const std::size_t capacity = 2 * kHugePageRoomBytes + 12345;
  reserve_transfer_room(text, capacity);
  EXPECT_EQ(text, head);
  ASSERT_GE(text.capacity(), capacity);
  for (const std::size_t at : {std::size_t{64 * 1024}, capacity / 2, capacity - 64 * 1024}) {
    const auto flags = mapping_flags(text.data() + at);
    ASSERT_TRUE(flags.has_value()) << at;
    EXPECT_NE(flags->find(" hg "), std::string::npos) << at << ":" << *flags;
  }
  // Room already there is kept as it is.
  const char* room = text.data();
  reserve_transfer_room(text, capacity / 2);
  EXPECT_EQ(text.data(), room);
}

// At a task limit the ask finds no thread to walk the heap: it is dropped and the asker goes on.
// Once threads can be had again, the next ask walks.
TEST(LargeAllocations, AnAskThatFindsNoThreadIsDroppedAndALaterOneWalks) {
  ASSERT_EQ(background_heap_releases_done(), 0u) << "set-up: a walk ran before the test";
  EXPECT_EQ(velk::testing::with_thread_starts_refused([] { release_free_heap_pages_in_background(); }), "");
  release_free_heap_pages_in_background();
  for (int i = 0; i < 20'000 && background_heap_releases_done() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(background_heap_releases_done(), 1u);
}

// Heap walks asked for in the background are spaced: an ask while one walk runs or has just ended
// makes one more, no sooner than 5 s after the walk before it ended. Timed from before the first
// ask, the second walk's end is a lower bound on the spacing that load cannot break.
TEST(LargeAllocations, BackgroundHeapWalksAreAtLeastFiveSecondsApart) {
  const auto waited_for = [](std::uint64_t done) {
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (background_heap_releases_done() < done && std::chrono::steady_clock::now() < by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return background_heap_releases_done() >= done;
  };
  const auto asked = std::chrono::steady_clock::now();
  const std::uint64_t before = background_heap_releases_done();
  release_free_heap_pages_in_background();
  ASSERT_TRUE(waited_for(before + 1));
  release_free_heap_pages_in_background();
  ASSERT_TRUE(waited_for(before + 2));
  EXPECT_TRUE(velk::testing::waited_at_least(asked, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace velk::daemon::foundation
