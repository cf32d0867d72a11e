#include "daemon/foundation/atomic_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/foundation/file_descriptor.h"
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

TEST(WriteFileAtomically, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  const fs::path victim = dir.write("victim", "keep");
  const fs::path target = dir / "runtime/.env";
  const fs::path temp = with_extension(target, "tmp");
  fs::create_directories(target.parent_path());
  fs::create_symlink(victim, temp);

  ASSERT_TRUE(write_file_atomically(target, "KEY=secret\n", temp, 0600));
  EXPECT_EQ(velk::testing::read_file(victim), "keep");
  EXPECT_EQ(velk::testing::read_file(target), "KEY=secret\n");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

// Someone who opened a stale temporary file before the write reads what it held, never the new bytes.
TEST(WriteFileAtomically, AStaleTemporaryFileIsReplacedNotReused) {
  TempDir dir;
  const fs::path target = dir / "key";
  const fs::path temp = dir.write("key.tmp", "stale", fs::perms::owner_read | fs::perms::owner_write |
                                                          fs::perms::group_read | fs::perms::others_read);
  const int watcher = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(watcher, 0);

  const mode_t old_umask = ::umask(0);
  const auto written = write_file_atomically(target, "secret", temp, 0600);
  ::umask(old_umask);
  ASSERT_TRUE(written);
  char buffer[64] = {};
  const ssize_t n = ::pread(watcher, buffer, sizeof buffer, 0);
  ::close(watcher);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "stale");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A write cut short by the file-size limit leaves the temporary file as it was created: with the
// asked mode already, although the umask would allow more.
TEST(WriteFileAtomically, TheTemporaryFileHasTheAskedModeFromCreation) {
  TempDir dir;
  const fs::path target = dir / "key";
  const fs::path temp = dir / "key.tmp";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::umask(0);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit one_byte{1, 1};
    ::setrlimit(RLIMIT_FSIZE, &one_byte);
    const auto written = write_file_atomically(target, "secret bytes", temp, 0600);
    ::_exit(written ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail as planned";
  struct stat info {};
  ASSERT_EQ(::stat(temp.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(target));
}

TEST(WriteFileAtomically, AnOwnerIsGivenBeforeTheRename) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  TempDir dir;
  const fs::path target = dir / "sub/.env";
  ASSERT_TRUE(write_file_atomically(target, "A=1\n", with_extension(target, "tmp"), 0640, FileOwner{4321, 8765}));
  struct stat info {};
  ASSERT_EQ(::lstat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 8765u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A target that already is what the write would leave keeps its inode (nothing written, nothing
// renamed); any difference in bytes, mode, owner or shape gets a fresh file.
TEST(WriteFileAtomically, OnlyATargetThatDiffersIsReplaced) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> alter;  // after the first write
    bool replaced;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {.name = "identical", .alter = [](const fs::path&) {}, .replaced = false},
      {.name = "one byte changed", .alter = [](const fs::path& t) { velk::testing::write_file(t, "KEY=valuf\n"); },
       .replaced = true},
      {.name = "one byte longer", .alter = [](const fs::path& t) { velk::testing::write_file(t, "KEY=value\n\n"); },
       .replaced = true},
      {.name = "mode widened", .alter = [](const fs::path& t) { ::chmod(t.c_str(), 0644); }, .replaced = true},
      {.name = "a second name", .alter = [](const fs::path& t) { fs::create_hard_link(t, t.parent_path() / "other"); },
       .replaced = true},
      {.name = "another owner", .alter = [](const fs::path& t) { ASSERT_EQ(::chown(t.c_str(), 4321, 8765), 0); },
       .replaced = true, .needs_root = true},
      {.name = "a link to an identical file",
       .alter =
           [](const fs::path& t) {
             const fs::path real = t.parent_path() / "real";
             fs::rename(t, real);
             fs::create_symlink(real, t);
           },
       .replaced = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    const fs::path target = dir / ".env";
    ASSERT_TRUE(write_file_atomically(target, "KEY=value\n", with_extension(target, "tmp"), 0600));
    c.alter(target);
    struct stat before {};
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);
    ASSERT_TRUE(write_file_atomically(target, "KEY=value\n", with_extension(target, "tmp"), 0600));
    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    EXPECT_EQ(velk::testing::read_file(target), "KEY=value\n");
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, ::geteuid());
  }
}

// Through a folder's descriptor the same: an identical file is kept, a FIFO at the name is replaced
// without the check blocking on it.
TEST(WriteFileAtomically, ThroughAFolderOnlyADifferentTargetIsReplaced) {
  TempDir dir;
  FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  ASSERT_TRUE(write_file_atomically_at(folder.get(), "keys", "k1\n", "keys.tmp", 0600));
  struct stat first {};
  ASSERT_EQ(::stat((dir / "keys").c_str(), &first), 0);
  ASSERT_TRUE(write_file_atomically_at(folder.get(), "keys", "k1\n", "keys.tmp", 0600));
  struct stat second {};
  ASSERT_EQ(::stat((dir / "keys").c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);

  fs::remove(dir / "keys");
  ASSERT_EQ(::mkfifo((dir / "keys").c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomically_at(folder.get(), "keys", "k1\n", "keys.tmp", 0600));
  EXPECT_EQ(velk::testing::read_file(dir / "keys"), "k1\n");
}

}  // namespace
}  // namespace velk::daemon::foundation
