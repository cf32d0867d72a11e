#include "daemon/foundation/large_allocations.h"

#include <malloc.h>

namespace velk::daemon::foundation {

// glibc's default raises its mapping threshold to the largest block freed, after which large
// buffers that live for one request (a tunnel's answers, a download's chunks) are carved from
// each thread's arena and kept there once freed: a burst then leaves its peak behind for good.
// With a fixed threshold such a buffer is mapped and unmapped, so memory goes back as the burst
// ends.
void map_large_allocations() { ::mallopt(M_MMAP_THRESHOLD, kMappedAllocationBytes); }

}  // namespace velk::daemon::foundation
