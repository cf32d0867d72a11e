// The main of the test programs whose tests remove trees (testing/private_tmp.h): each runs in a
// mount namespace of its own whose temporary folder is a fresh tmpfs, taken before gtest or any
// thread starts and given up at the end. Where that cannot be had, no test runs: a removal test must
// never be able to reach the host's files.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "testing/private_tmp.h"

int main(int argc, char** argv) {
  if (const std::string failure = velk::testing::enter_private_tmp(); !failure.empty()) {
    std::fprintf(stderr, "no tmpfs of this test program's own (%s): its tests remove trees, so none runs\n",
                 failure.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (const std::string failure = velk::testing::leave_private_tmp(); !failure.empty()) {
    std::fprintf(stderr, "the private temporary folder stays behind: %s\n", failure.c_str());
    return 1;
  }
  return status;
}
