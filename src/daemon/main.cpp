#include "daemon/core/daemon_main.h"
#include "daemon/foundation/large_allocations.h"
#include "daemon/foundation/openssl_random.h"
#include "daemon/foundation/starting_limits.h"

int main(int argc, char** argv) {
  // For the whole process and from the start, before any thread has an arena: whichever part
  // frees a large buffer first must not change how every other part's memory is kept.
  velk::daemon::foundation::map_large_allocations();
  // Its local servers and tunnels size their connections from the limit, so the soft limit takes
  // the whole hard one before anything reads it; children get the original back.
  velk::daemon::foundation::raise_open_file_limit();
  // Before any thread uses OpenSSL: where getrandom is refused it has no entropy of its own.
  velk::daemon::foundation::ensure_openssl_random_source();
  return velk::daemon::core::daemon_main(argc, argv);
}
