#include "daemon/foundation/openssl_random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <span>

#include "daemon/foundation/kernel_calls.h"

namespace velk::daemon::foundation {

namespace {

int random_bytes(unsigned char* into, int count) {
  if (count < 0) return 0;
  return fill_random(std::span(into, static_cast<std::size_t>(count))) ? 1 : 0;
}

int always_ready() { return 1; }

}  // namespace

bool ensure_openssl_random_source() {
  unsigned char probe = 0;
  if (RAND_bytes(&probe, 1) == 1) return true;
  ERR_clear_error();
  // A RAND_METHOD is the one way OpenSSL 3.0 takes another source short of a provider of its own;
  // the interface is deprecated, not gone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  static const RAND_METHOD kFromRandomSource = {
      .seed = nullptr,
      .bytes = random_bytes,
      .cleanup = nullptr,
      .add = nullptr,
      .pseudorand = random_bytes,
      .status = always_ready,
  };
  if (RAND_set_rand_method(&kFromRandomSource) != 1) return false;
#pragma GCC diagnostic pop
  return RAND_bytes(&probe, 1) == 1;
}

}  // namespace velk::daemon::foundation
