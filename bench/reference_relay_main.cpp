// reference-relay: the benchmark's yardstick (reference_relay.h) as a program of its own, so that
// its memory is not counted as the tunnel's.
//   reference-relay URL DEVICE_ID APPLICATION_ID CREDENTIAL LOCAL_PORT
// Relays until the broker closes the connection.
#include <cstdio>
#include <string>

#include "bench/reference_relay.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: reference-relay URL DEVICE_ID APPLICATION_ID CREDENTIAL LOCAL_PORT\n");
    return 2;
  }
  const velk::bench::ReferenceRelaySettings settings{argv[1], argv[2], argv[3], argv[4],
                                                      static_cast<std::uint16_t>(std::stoi(argv[5]))};
  return velk::bench::run_reference_relay(settings) ? 0 : 1;
}
