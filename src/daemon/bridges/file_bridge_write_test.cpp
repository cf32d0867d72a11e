// A write of the file bridge run directly, below a scratch folder: a kill at any step, a failure
// midway, the owner and mode kept, the leftovers of dead writers swept, and files with a second
// name or a mount on them written in place.
#include "daemon/bridges/file_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/clock.h"
#include "testing/syscall_pause.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged_child.h"

namespace velk::daemon::bridges {
namespace {

namespace fs = std::filesystem;

ClaimDeviceFileOperationResponse full_write(const fs::path& target, std::string_view bytes) {
  ClaimDeviceFileOperationResponse op;
  op.operation_id = "w";
  op.operation = "write_file";
  op.mode = "full";
  op.path = target.string();
  op.contents_base64 = foundation::base64_encode(bytes);
  return op;
}

int write_in_child(const fs::path& target, const std::string& bytes) {
  auto op = full_write(target, bytes);
  std::string out;
  return execute_claimed_file_operation(op, out) ? 0 : 1;
}

std::vector<std::string> names_below(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// A kill at every step of a write over an existing file leaves the old bytes or the new ones,
// never a cut or empty file.
TEST(FileBridgeWrite, AKillAtAnyStepLeavesTheOldFileOrTheNewOne) {
  testing::TempDir dir("velk-write-kill");
  const fs::path target = dir / "big.bin";
  const std::string old_bytes(3 << 20, 'o');
  const std::string new_bytes((3 << 20) + 5, 'n');
  int rounds = 0, old_seen = 0;
  for (int kill_at = 1;; ++kill_at) {
    testing::write_file(target, old_bytes);
    const auto run = testing::run_killed_after_syscall(
        [&] { return write_in_child(target, new_bytes); },
        {SYS_openat, SYS_write, SYS_ftruncate, SYS_fsync, SYS_fdatasync, SYS_fchown, SYS_fchmod, SYS_rename,
         SYS_renameat, SYS_renameat2, SYS_unlinkat, SYS_close},
        kill_at);
    const std::string now = testing::read_file(target);
    if (!run.killed) {
      EXPECT_EQ(run.code, 0);
      EXPECT_TRUE(now == new_bytes);
      break;
    }
    ++rounds;
    if (now == old_bytes) {
      ++old_seen;
    } else {
      ASSERT_TRUE(now == new_bytes) << "killed after call " << kill_at << ": " << now.size() << " bytes";
    }
    ASSERT_LT(kill_at, 10000);
  }
  EXPECT_GT(rounds, 0);
  EXPECT_GT(old_seen, 0);
}

TEST(FileBridgeWrite, AReplacedFileKeepsItsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  testing::TempDir dir("velk-write-owner");
  const fs::path target = dir.write("kept.txt", "old");
  ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(target.c_str(), 02640), 0);
  auto op = full_write(target, "new contents");
  std::string out;
  ASSERT_TRUE(execute_claimed_file_operation(op, out));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(testing::read_file(target), "new contents");
  EXPECT_EQ(names_below(dir.path()), std::vector<std::string>{"kept.txt"});

  // A new file gets 0666 less the umask, as before.
  const mode_t previous = ::umask(022);
  auto fresh = full_write(dir / "fresh.txt", "x");
  ASSERT_TRUE(execute_claimed_file_operation(fresh, out));
  ::umask(previous);
  ASSERT_EQ(::stat((dir / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Of the files named like its temporary files, a write removes only what a writer of the daemon's
// own user that died left beside it: the exact ".velk-write-" naming, owned by that user, named
// over a minute ago. Another account's files stay however old, and so does a name of the daemon's
// own that appeared just now, whatever its mtime.
TEST(FileBridgeWrite, TheTemporarySweepRemovesOnlyWhatTheDaemonLeft) {
  using namespace std::chrono_literals;
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's files needs root";
  struct Case {
    std::string name;
    std::string file;
    bool another_account;
    std::chrono::seconds mtime_back;   // the leftover's mtime is set back by this much
    std::chrono::seconds clock_ahead;  // the write runs this much later
    bool removed;
  };
  const std::vector<Case> cases = {
      {"another account's, two minutes old", ".velk-write-0123456789abcdef", true, 0s, 2min, false},
      {"another account's, a year old", ".velk-write-0123456789abcdef", true, 0s, 24h * 365, false},
      {"own, named just now, modified an hour ago", ".velk-write-0123456789abcdef", false, 1h, 0s, false},
      {"own, capital hex digits, two minutes old", ".velk-write-0123456789ABCDEF", false, 0s, 2min, false},
      {"own, fifteen hex digits, two minutes old", ".velk-write-0123456789abcde", false, 0s, 2min, false},
      {"own, named two minutes ago", ".velk-write-0123456789abcdef", false, 0s, 2min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("velk-write-sweep");
    const fs::path leftover = dir / c.file;
    if (c.another_account) {
      ASSERT_EQ(testing::run_unprivileged(dir.path(),
                                          [&] {
                                            testing::write_file(leftover, "theirs");
                                            return std::string("made");
                                          }),
                "made");
    } else {
      testing::write_file(leftover, "ours");
    }
    struct stat made {};
    ASSERT_EQ(::lstat(leftover.c_str(), &made), 0);
    ASSERT_EQ(made.st_uid != 0, c.another_account);
    if (c.mtime_back > 0s) {
      const std::time_t back = ::time(nullptr) - c.mtime_back.count();
      const timespec times[2] = {{back, 0}, {back, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    foundation::ManualClock later(std::chrono::system_clock::now() + c.clock_ahead);
    const foundation::ScopedClock use(later);
    auto op = full_write(dir / "target.txt", "new");
    std::string out;
    ASSERT_TRUE(execute_claimed_file_operation(op, out));
    EXPECT_EQ(testing::read_file(dir / "target.txt"), "new");
    EXPECT_EQ(fs::exists(leftover), !c.removed);
  }
}

// A write that fails midway (here at the file size limit) leaves the old file whole and no
// temporary file behind.
TEST(FileBridgeWrite, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  testing::TempDir dir("velk-write-fail");
  const fs::path target = dir.write("kept.bin", "old bytes");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto op = full_write(target, std::string(1 << 20, 'n'));
    std::string out;
    const auto done = execute_claimed_file_operation(op, out);
    ::_exit(!done && done.error().to_string().starts_with("I/O error: File too large") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string now = testing::read_file(target);
  EXPECT_TRUE(now == "old bytes") << now.size() << " bytes";
  EXPECT_EQ(names_below(dir.path()), std::vector<std::string>{"kept.bin"});
}

// A file with a second name, and a file that another file is bind-mounted on (as containers and
// units do with "/etc/hosts"): a rename would leave the other name with the old bytes, or fail
// with "Device or resource busy". Both are written in place by write_file and upload_file, and
// both names show the new bytes.
TEST(FileBridgeWrite, LinkedAndMountedFilesAreWrittenInPlace) {
  struct Shape {
    const char* name;
    // Makes `other` a second name of `target`, or mounts it on `target`; false where not permitted.
    std::function<bool(const fs::path& target, const fs::path& other)> make;
  };
  const std::vector<Shape> shapes = {
      {"hard link",
       [](const fs::path& target, const fs::path& other) {
         fs::remove(other);
         fs::create_hard_link(target, other);
         return true;
       }},
      {"bind mount",
       [](const fs::path& target, const fs::path& other) {
         return ::mount(other.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
       }},
  };
  bool mounting_refused = false;
  for (const auto& shape : shapes) {
    for (const std::string operation : {"write_file", "upload_file"}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + operation);
      testing::TempDir dir("velk-write-in-place");
      const fs::path target = dir.write("work/target.txt", "old bytes of the target");
      const fs::path other = dir.write("other.txt", "old bytes of the other");
      if (!shape.make(target, other)) {
        mounting_refused = true;
        continue;
      }
      auto op = full_write(target, "new");
      if (operation == "upload_file") {
        op.operation = "upload_file";
        op.path = (dir / "work").string();
        op.file_name = "target.txt";
      }
      std::string out;
      const auto written = execute_claimed_file_operation(op, out);
      EXPECT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(testing::read_file(target), "new");
      EXPECT_EQ(testing::read_file(other), "new");
      EXPECT_EQ(names_below(dir / "work"), std::vector<std::string>{"target.txt"});
      ::umount2(target.c_str(), MNT_DETACH);
    }
  }
  if (mounting_refused) GTEST_SKIP() << "bind mounts are not permitted here; the linked file was written";
}

}  // namespace
}  // namespace velk::daemon::bridges
