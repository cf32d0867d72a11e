#include <sys/resource.h>

#include "daemon/core/daemon_main.h"
#include "daemon/foundation/large_allocations.h"

namespace {

// The soft open-file limit of 1,024 exists for select(), which this daemon never uses. Its local
// servers and tunnels size their connections from the limit, so it takes the whole hard limit
// before anything reads it.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // For the whole process and from the start, before any thread has an arena: whichever part
  // frees a large buffer first must not change how every other part's memory is kept.
  velk::daemon::foundation::map_large_allocations();
  raise_open_file_limit();
  return velk::daemon::core::daemon_main(argc, argv);
}
