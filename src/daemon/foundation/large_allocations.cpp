#include "daemon/foundation/large_allocations.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "daemon/foundation/log.h"
#include "daemon/foundation/thread_name.h"

namespace velk::daemon::foundation {

// glibc's default raises its mapping threshold to the largest block freed, after which large
// buffers that live for one request (a tunnel's answers, a download's chunks) are carved from
// each thread's arena and kept there once freed: a burst then leaves its peak behind for good.
// With a fixed threshold such a buffer is mapped and unmapped, so memory goes back as the burst
// ends.
void map_large_allocations() { ::mallopt(M_MMAP_THRESHOLD, kMappedAllocationBytes); }

void release_free_heap_pages() { (void)::malloc_trim(0); }

namespace {

// Walking a large heap takes long (about 120 ms for 64 MiB of small blocks, seconds for a GiB):
// one thread does it for the whole process, started on the first ask and kept (never destroyed,
// so no exit waits for a walk).
struct HeapReleaser {
  std::mutex mu;
  std::condition_variable asked_cv;
  bool asked = false;
  bool started = false;
  std::atomic<std::uint64_t> done{0};

  void run() {
    set_current_thread_name("velk-heap-trim");
    std::unique_lock lock(mu);
    for (;;) {
      asked_cv.wait(lock, [this] { return asked; });
      asked = false;
      lock.unlock();
      release_free_heap_pages();
      done.fetch_add(1);
      // glibc locks each arena while it walks it, so a worker that allocates meanwhile waits: a
      // peer that floods again and again gets one walk per spacing, the asks in between one more.
      std::this_thread::sleep_for(kSpacing);
      lock.lock();
    }
  }

  static constexpr auto kSpacing = std::chrono::seconds(5);
};

HeapReleaser& heap_releaser() {
  static auto* releaser = new HeapReleaser;
  return *releaser;
}

}  // namespace

void release_free_heap_pages_in_background() {
  HeapReleaser& releaser = heap_releaser();
  {
    std::lock_guard lock(releaser.mu);
    releaser.asked = true;
    if (releaser.started) {
      releaser.asked_cv.notify_one();
      return;
    }
    releaser.started = true;
  }
  try {
    std::thread([&releaser] { releaser.run(); }).detach();
  } catch (const std::system_error& error) {
    // No thread to be had (a task limit): this walk is skipped, and a later ask tries again.
    {
      std::lock_guard lock(releaser.mu);
      releaser.started = false;
    }
    log::warn("free heap pages not given back: no thread to walk the heap", {{"error", error.what()}});
  }
}

std::uint64_t background_heap_releases_done() { return heap_releaser().done.load(); }

// A transfer's body (a file's 67 MiB of Base64 on its way out or in) is mapped afresh for every
// transfer, since it goes back when freed. In 4 KiB pages that is 17,000 page faults per body,
// which on the developers' virtual machine took longer than all the rest of the transfer: 0.27 to
// 3 s to fill 67 MiB, against 12 to 30 ms in huge pages and 3 to 4 ms for room already mapped.
// Keeping one body between transfers would spare the faults only from the second transfer on,
// and hold its 67 MiB until a timer gave it back; huge pages spare nearly all of them on every
// transfer and keep nothing. Where the kernel offers no transparent huge pages the advice is
// refused and changes nothing.
void reserve_transfer_room(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  if (capacity < kHugePageRoomBytes) {
    text.reserve(capacity);
    return;
  }
  // New room advised before the old contents are copied in: pages touched before the advice
  // stay small.
  std::string room;
  room.reserve(capacity);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(room.data()) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(room.data()) + capacity) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  room.append(text);
  text.swap(room);
}

}  // namespace velk::daemon::foundation
