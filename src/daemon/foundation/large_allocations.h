#pragma once
// How the process's allocator hands out large blocks, set once at process start, and room for the
// bodies of large transfers.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::daemon::foundation {

// Blocks from this size up are mapped on their own and given back to the system when freed.
inline constexpr int kMappedAllocationBytes = 256 * 1024;

// Fixes glibc's mapping threshold at kMappedAllocationBytes. Call it once, before threads start.
void map_large_allocations();

// Gives the free pages inside every thread's heap back to the system. Small blocks are carved from
// the heap and a burst of them (a flood of small requests) leaves its pages behind once freed,
// scattered between blocks still in use, unless they are given back this way.
void release_free_heap_pages();

// The same on a thread of its own ("velk-heap-trim"), so that the caller (a tunnel worker) does not
// walk the heap: it only asks. At most one release runs at a time, at least 5 s after the last one
// ended; asks that come meanwhile make one more, however many they are. Where no thread can be
// started (a task limit) the ask is logged and dropped, and a later one tries again.
void release_free_heap_pages_in_background();
// The releases asked for this way that have ended since the process started.
std::uint64_t background_heap_releases_done();

// Room from this size up is backed by huge pages where the kernel offers them.
inline constexpr std::size_t kHugePageRoomBytes = 4 * 1024 * 1024;

// Gives `text` room for at least `capacity` bytes, its contents kept. Room of kHugePageRoomBytes or
// more is advised for transparent huge pages before anything is written to it, so that filling it
// faults in a page per 2 MiB rather than per 4 KiB; it is given back as a whole when freed.
void reserve_transfer_room(std::string& text, std::size_t capacity);

}  // namespace velk::daemon::foundation
