#include "daemon/foundation/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;

TEST(AtomicFilePaths, TemporaryNamesBesideTheTarget) {
  struct Case {
    fs::path target;
    std::string extension;
    fs::path expected;
  };
  const Case with_extension_cases[] = {
      {"/s/provider-config-state.json", "tmp", "/s/provider-config-state.tmp"},
      {"/s/gateway-sessions.json", "json.tmp", "/s/gateway-sessions.json.tmp"},
      {"/s/.env", "tmp", "/s/.env.tmp"},
      {"/s/noext", "tmp", "/s/noext.tmp"},
      {"rel.json", "tmp", "rel.tmp"},
  };
  for (const auto& c : with_extension_cases) EXPECT_EQ(with_extension(c.target, c.extension), c.expected);
  EXPECT_EQ(sibling_path("/s/state.json", ".1.2.3.json.tmp"), fs::path("/s/.1.2.3.json.tmp"));
  EXPECT_EQ(sibling_path("state.json", ".x.tmp"), fs::path(".x.tmp"));
}

TEST(WriteFileAtomically, WritesGivenModeAndRemovesTheTemporaryName) {
  TempDir dir;
  const fs::path target = dir / "a/b/.env";
  ASSERT_TRUE(write_file_atomically(target, "KEY=value\n", with_extension(target, "tmp"), 0600));
  EXPECT_EQ(velk::testing::read_file(target), "KEY=value\n");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "a/b/.env.tmp"));
}

TEST(WriteFileAtomically, MissingTemporaryFolderFailsAndKeepsTheTarget) {
  TempDir dir;
  const fs::path target = dir.write("t.json", "old");
  const auto written = write_file_atomically(target, "new", dir / "missing/t.tmp", 0640);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(velk::testing::read_file(target), "old");
}

TEST(WriteFileAtomically, WithoutAModeANewFileFollowsTheUmask) {
  TempDir dir;
  const mode_t old_umask = ::umask(027);
  const auto written = write_file_atomically(dir / "c.json", "{}", dir / "c.json.tmp", std::nullopt);
  ::umask(old_umask);
  ASSERT_TRUE(written);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "c.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace velk::daemon::foundation
