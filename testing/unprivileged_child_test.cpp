#include "testing/unprivileged_child.h"

#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::testing {
namespace {

TEST(RunUnprivileged, TheCheckRunsWithoutRootsRightsInItsOwnFolder) {
  TempDir dir;
  const std::string outcome = run_unprivileged(dir.path(), [&] {
    dir.write("made-by-the-child", "x");
    return std::string(::geteuid() == 0 ? "root" : "not root");
  });
  EXPECT_EQ(outcome, "not root");
  EXPECT_TRUE(dir.exists("made-by-the-child"));
}

TEST(RunUnprivileged, AThrowingCheckGivesATextSayingSo) {
  TempDir dir;
  EXPECT_EQ(run_unprivileged(dir.path(), []() -> std::string { throw std::runtime_error("boom"); }),
            "the check threw: boom");
}

}  // namespace
}  // namespace velk::testing
