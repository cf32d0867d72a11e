// state-json-writer: writes the numbers 1, 2, ... to the given paths in turn through the daemon's
// atomic JSON write, as a fresh process whose write counter starts at zero, and prints one line
// per path: "written", or "failed: " and the error.
//   state-json-writer PATH...

#include <cstdio>

#include "daemon/foundation/atomic_write_json.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: state-json-writer PATH...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const auto written = velk::daemon::foundation::atomic_write_json(argv[i], velk::common::json::Value(i));
    if (written) {
      std::printf("written\n");
    } else {
      std::printf("failed: %s\n", written.error().to_string().c_str());
    }
  }
  return 0;
}
