#include "testing/temp_dir.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, WritesReadsAndRemovesEverythingEvenReadOnlyFolders) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    auto file = dir.write("a/b/c.txt", "hello\n", fs::perms::owner_read);
    EXPECT_EQ(file, kept / "a/b/c.txt");
    EXPECT_EQ(dir.read("a/b/c.txt"), "hello\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read);
    fs::permissions(kept / "a/b", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(kept / "a", fs::perms::none);
    EXPECT_FALSE(dir.exists("missing"));
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, LivesUnderTmpdirWithUniqueNames) {
  TempDir parent;
  ScopedEnv env;
  env.set("TMPDIR", parent.path().string());
  TempDir a("x"), b("x");
  EXPECT_EQ(a.path().parent_path(), parent.path());
  EXPECT_NE(a.path(), b.path());
}

TEST(ScopedEnvTest, RestoresSetAndUnsetVariables) {
  ::setenv("VELK_SCOPED_A", "before", 1);
  ::unsetenv("VELK_SCOPED_B");
  {
    ScopedEnv env;
    env.set("VELK_SCOPED_A", "one").set("VELK_SCOPED_A", "two").set("VELK_SCOPED_B", "new");
    EXPECT_STREQ(std::getenv("VELK_SCOPED_A"), "two");
    env.unset("VELK_SCOPED_A");
    EXPECT_EQ(std::getenv("VELK_SCOPED_A"), nullptr);
    EXPECT_STREQ(std::getenv("VELK_SCOPED_B"), "new");
  }
  EXPECT_STREQ(std::getenv("VELK_SCOPED_A"), "before");
  EXPECT_EQ(std::getenv("VELK_SCOPED_B"), nullptr);
  ::unsetenv("VELK_SCOPED_A");
}

}  // namespace
}  // namespace velk::testing
