// private-tmp-probe: takes the private temporary folder as the removal tests' main does and says
// what it sees from there, for the test of testing/private_tmp.h.
//   private-tmp-probe PATH...
// Prints the TMPDIR it got, then "hidden: PATH" for each PATH not in sight; writes a file into the
// tmpfs and gives the folder up. Exits 0 when every PATH was in sight, 1 when one was hidden, 2 when
// no private folder could be had, 3 when it could not be given up.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/private_tmp.h"
#include "testing/temp_dir.h"

int main(int argc, char** argv) {
  if (const std::string failure = velk::testing::enter_private_tmp(); !failure.empty()) {
    std::fprintf(stderr, "no private temporary folder: %s\n", failure.c_str());
    return 2;
  }
  std::printf("%s\n", velk::testing::temp_root().c_str());
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!std::filesystem::exists(argv[i], ec)) {
      std::printf("hidden: %s\n", argv[i]);
      status = 1;
    }
  }
  velk::testing::write_file(velk::testing::temp_root() / "written-inside", "only in the tmpfs\n");
  if (const std::string failure = velk::testing::leave_private_tmp(); !failure.empty()) {
    std::fprintf(stderr, "the private temporary folder stays behind: %s\n", failure.c_str());
    return 3;
  }
  return status;
}
