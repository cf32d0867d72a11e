#pragma once
// How the process's allocator hands out large blocks, set once at process start.

namespace velk::daemon::foundation {

// Blocks from this size up are mapped on their own and given back to the system when freed.
inline constexpr int kMappedAllocationBytes = 256 * 1024;

// Fixes glibc's mapping threshold at kMappedAllocationBytes. Call it once, before threads start.
void map_large_allocations();

}  // namespace velk::daemon::foundation
