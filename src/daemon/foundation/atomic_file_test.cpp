#include "daemon/foundation/atomic_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/file_copy.h"
#include "daemon/foundation/file_descriptor.h"
#include "testing/refused_openat2.h"
#include "testing/syscall_pause.h"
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

// The file bridge's temporary names come from the kernel's random pool; where getrandom is refused
// they come from /dev/urandom and the write goes through.
TEST(WriteFileAtomically, AWriteNeedsNoGetrandom) {
  const TempDir dir;
  const FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE("errno " + std::to_string(error));
    const std::string bytes = "written without getrandom " + std::to_string(error);
    EXPECT_EQ(velk::testing::run_with_syscall_refused(SYS_getrandom, error, [&] {
                return replace_file_keeping_attributes_at(folder.get(), "target", bytes, std::nullopt) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(dir.read("target"), bytes);
  }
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

// Where the file system has no unnamed files, the temporary file has the asked mode from its
// creation, although the umask would allow more: a kill right after its first write leaves it so.
TEST(WriteFileAtomically, TheTemporaryFileHasTheAskedModeFromCreation) {
  TempDir dir;
  const fs::path target = dir / "key";
  const fs::path temp = dir / "key.tmp";
  ScopedUnnamedFilesUnavailable named;
  const auto run = velk::testing::run_killed_after_syscall(
      [&] {
        ::umask(0);
        return write_file_atomically(target, "secret bytes", temp, 0600) ? 0 : 1;
      },
      {SYS_write}, 1);
  ASSERT_TRUE(run.killed);
  struct stat info {};
  ASSERT_EQ(::stat(temp.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(target));
}

// A writer killed at any moment leaves the old file or the new one, and at most its one temporary
// file, named only on a file system without unnamed files or between its link and rename. The
// next write of that kind into the folder removes such a file once its name is a minute old; names
// of other writers stay.
TEST(WriteFileAtomically, AKilledWriterLeavesNothingThatTheNextWriteKeeps) {
  struct Writer {
    const char* name;
    std::function<Status(const fs::path& dir, const std::string& bytes)> write;
    bool (*temp)(std::string_view);
  };
  const std::vector<Writer> writers = {
      {"file bridge",
       [](const fs::path& dir, const std::string& bytes) {
         FileDescriptor folder(::open((dir / "work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         struct stat existing {};
         ::fstatat(folder.get(), "target", &existing, 0);
         return replace_file_keeping_attributes_at(folder.get(), "target", bytes, existing);
       },
       is_write_temp_name},
      {"installer",
       [](const fs::path& dir, const std::string& bytes) {
         velk::testing::write_file(dir / "source", bytes);
         return replace_file_with_copy(dir / "source", dir / "work/target", 0644, SymlinkAtTarget::Follow);
       },
       [](std::string_view name) { return name == ".target.velk-new"; }},
  };
  const std::string old_bytes(1 << 20, 'o');
  const std::string new_bytes((1 << 20) + 3, 'n');
  for (const bool unnamed : {true, false}) {
    for (const auto& writer : writers) {
      SCOPED_TRACE(std::string(writer.name) + (unnamed ? ", unnamed" : ", named"));
      std::optional<ScopedUnnamedFilesUnavailable> named;
      if (!unnamed) named.emplace();
      TempDir dir;
      const fs::path work = dir.mkdir("work");
      dir.write("work/.velk-write-fresh", "another writer's");
      std::size_t leftovers = 0;
      for (int kill_at = 1;; ++kill_at) {
        velk::testing::write_file(work / "target", old_bytes);
        const auto run = velk::testing::run_killed_after_syscall(
            [&] { return writer.write(dir.path(), new_bytes) ? 0 : 1; },
            {SYS_openat, SYS_write, SYS_fsync, SYS_fchmod, SYS_linkat, SYS_renameat, SYS_unlinkat, SYS_close}, kill_at);
        const std::string now = velk::testing::read_file(work / "target");
        ASSERT_TRUE(now == old_bytes || now == new_bytes) << kill_at;
        for (const auto& entry : fs::directory_iterator(work)) {
          const std::string name = entry.path().filename().string();
          if (name == "target" || name == ".velk-write-fresh") continue;
          ASSERT_TRUE(writer.temp(name)) << name;
          ++leftovers;
        }
        {
          // Two minutes later: the next write takes what is left for a dead writer's.
          ManualClock later(std::chrono::system_clock::now() + std::chrono::minutes(2));
          const ScopedClock use(later);
          ASSERT_TRUE(writer.write(dir.path(), new_bytes));
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(work)) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        ASSERT_EQ(names, (std::vector<std::string>{".velk-write-fresh", "target"})) << kill_at;
        if (!run.killed) break;
        ASSERT_LT(kill_at, 1000);
      }
      // Named from the start, a kill mid-write leaves the file; unnamed, only the moment between
      // link and rename does.
      EXPECT_GT(leftovers, unnamed ? 0u : 3u);
    }
  }
}

// Runs `check` with unnamed files, then as on a file system without them.
void with_and_without_unnamed_files(const std::function<void()>& check) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    std::optional<ScopedUnnamedFilesUnavailable> named;
    if (!unnamed) named.emplace();
    check();
  }
}

// A fill and flush so slow that the file's mtime is two minutes old when it is named: a write into
// the same folder right then leaves it, for its name is new, and the slow write completes.
TEST(WriteFileAtomically, AFileNamedAfterASlowFillOutlivesAConcurrentWrite) {
  with_and_without_unnamed_files([] {
    TempDir dir;
    const fs::path work = dir.mkdir("work");
    const std::string temp = *random_temp_name(".velk-write-");
    int concurrent_writes = 0;
    const int code = velk::testing::run_pausing_after_syscalls(
        [&] {
          FileDescriptor folder(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          const auto slow_fill = [](int fd) -> Status {
            if (const int error = write_all_bytes(fd, "slow bytes"); error != 0) return fail(DaemonError::io(error));
            const timespec filled[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
            if (::futimens(fd, filled) != 0) return fail(DaemonError::io(errno));
            return {};
          };
          return replace_file_at(folder.get(), "target", temp, 0644, slow_fill, is_write_temp_name) ? 0 : 1;
        },
        {SYS_fsync, SYS_linkat},
        [&] {
          if (!fs::exists(work / temp)) return;  // not named yet, or renamed already
          FileDescriptor folder(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          ASSERT_TRUE(replace_file_keeping_attributes_at(folder.get(), "other", "other bytes", std::nullopt));
          ++concurrent_writes;
        });
    EXPECT_EQ(concurrent_writes, 1);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::exists(work / "target") && velk::testing::read_file(work / "target") == "slow bytes");
  });
}

// An installer's write clears its own temporary name, ".{target}.velk-new", and leaves the
// temporary names of other targets, however old.
TEST(WriteFileAtomically, AnInstallerTouchesOnlyItsOwnTemporaryName) {
  with_and_without_unnamed_files([] {
    TempDir dir;
    const fs::path source = dir.write("source", "new bytes");
    dir.write("work/target", "old bytes");
    dir.write("work/.target.velk-new", "left by a copy that died");
    dir.write("work/.other.velk-new", "another target's copy, under way");
    ManualClock later(std::chrono::system_clock::now() + std::chrono::hours(1));
    const ScopedClock use(later);
    ASSERT_TRUE(replace_file_with_copy(source, dir / "work/target", 0644, SymlinkAtTarget::Follow));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "work")) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{".other.velk-new", "target"}));
    EXPECT_EQ(velk::testing::read_file(dir / "work/target"), "new bytes");
  });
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
