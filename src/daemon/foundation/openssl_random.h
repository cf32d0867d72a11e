#pragma once
// OpenSSL 3 takes its entropy from getrandom and, on kernels from 4.8 on, from nothing else: where
// a seccomp profile (EPERM) or a kernel (ENOSYS) refuses getrandom, every TLS handshake, key and
// RAND_bytes fails ("Insufficient randomness"). There its random bytes are taken from the daemon's
// own random source (fill_random: getrandom, or /dev/urandom where that is refused).

namespace velk::daemon::foundation {

// Asks OpenSSL for a random byte; where it has no entropy, gives it the daemon's random source
// from then on. Once, at start, before any thread uses OpenSSL. True where OpenSSL now has random
// bytes either way.
bool ensure_openssl_random_source();

}  // namespace velk::daemon::foundation
