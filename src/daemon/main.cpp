#include "daemon/core/daemon_main.h"
#include "daemon/foundation/large_allocations.h"

int main(int argc, char** argv) {
  // For the whole process and from the start, before any thread has an arena: whichever part
  // frees a large buffer first must not change how every other part's memory is kept.
  velk::daemon::foundation::map_large_allocations();
  return velk::daemon::core::daemon_main(argc, argv);
}
