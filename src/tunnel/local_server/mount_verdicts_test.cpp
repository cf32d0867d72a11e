#include "tunnel/local_server/mount_verdicts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_mount.h"
#include "testing/temp_dir.h"
#include "testing/slow_fuse.h"
#include "tunnel/local_server/mount_verdicts_test_support.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using daemon::foundation::FileDescriptor;
using velk::testing::SlowFuse;
using Kind = MountVerdicts::Kind;

// A folder of a test's own on a disk file system the verdicts know (/var/tmp on ext2-4, XFS or
// Btrfs), removed with the object; empty where there is none.
class DiskFolder {
 public:
  DiskFolder() {
    struct statfs st {};
    if (::statfs("/var/tmp", &st) != 0 ||
        (st.f_type != EXT4_SUPER_MAGIC && st.f_type != XFS_SUPER_MAGIC && st.f_type != BTRFS_SUPER_MAGIC)) {
      return;
    }
    char name[] = "/var/tmp/velk-test-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~DiskFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  DiskFolder(const DiskFolder&) = delete;
  DiskFolder& operator=(const DiskFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A memory file system is learned as one whose opens never wait, then unmounted, and another
// mounted in its place; the kernel hands the new one the same reused mount id and device when
// they are free. Its verdict must not be the old one's, whichever way mounts are told apart.
TEST(MountVerdicts, AMountInTheOldOnesPlaceIsNotTakenForIt) {
  for (const auto keys : {MountVerdicts::Keys::Unique, MountVerdicts::Keys::Reused}) {
    SCOPED_TRACE(keys == MountVerdicts::Keys::Unique ? "unique ids" : "reused ids");
    velk::testing::TempDir temp;
    const fs::path point = temp.path() / "mounted";
    fs::create_directories(point);
    if (::mount("velk-test", point.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    MountVerdicts verdicts(keys);
    {
      const FileDescriptor first(::open(point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(first);
      EXPECT_FALSE(verdicts.verdict(first.get())) << "not learned yet";
      EXPECT_EQ(learned(verdicts, first.get()), true);
    }
    ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("velk-test", point.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    const FileDescriptor second(::open(point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(second);
    EXPECT_FALSE(verdicts.verdict(second.get())) << "the new mount is learned anew";
    EXPECT_EQ(learned(verdicts, second.get()), true);
    ::umount2(point.c_str(), MNT_DETACH);
  }
}

// A memory file system keeps its files in memory, a disk one's reads may wait for the device, and
// a FUSE one's opens may wait for its server: the verdicts tell the three apart.
TEST(MountVerdicts, MemoryDiskAndServedFileSystemsAreToldApart) {
  const DiskFolder disk;
  velk::testing::TempDir temp;
  const auto memory = velk::testing::ScopedMount::tmpfs(temp / "memory");
  if (!memory.mounted()) GTEST_SKIP() << memory.failure();
  SlowFuse fuse(temp.path() / "fuse", "open");
  if (!fuse.mounted()) GTEST_SKIP() << "FUSE cannot be mounted here: " << fuse.output();
  fuse.release();
  const std::pair<fs::path, Kind> cases[] = {
      {temp / "memory", Kind::Memory}, {disk.path(), Kind::Local}, {temp / "fuse", Kind::MayWait}};
  for (const auto& [folder, kind] : cases) {
    if (folder.empty()) continue;  // no disk file system here
    SCOPED_TRACE(folder);
    MountVerdicts verdicts;
    const FileDescriptor fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(learned_kind(verdicts, fd.get()), kind);
  }
}

// Names in an option text: "{mem}" a memory file system, "{fuse}" a FUSE file system whose steps
// all go through, "{inner}" the case's inner overlay, "{relative}" the memory file system named
// from the working folder.
class OverlayMounts : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at) ::umount2(at->c_str(), MNT_DETACH);
  }

  // `options` with the names filled in.
  std::string filled(std::string options) const {
    const std::pair<std::string, std::string> names[] = {
        {"{mem}", (temp_.path() / "mem").string()},
        {"{fuse}", (temp_.path() / "fuse").string()},
        {"{inner}", (temp_.path() / "inner").string()},
        {"{relative}", fs::relative(temp_.path() / "mem", fs::current_path()).string()},
        {"{disk}", disk_.path().string()},
    };
    for (const auto& [name, value] : names) {
      for (auto at = options.find(name); at != std::string::npos; at = options.find(name, at + value.size())) {
        options.replace(at, name.size(), value);
      }
    }
    return options;
  }

  // Mounts the memory file system at "{mem}" with `folders` in it; the error text, or an empty one.
  std::string mount_memory(std::initializer_list<const char*> folders) {
    const fs::path mem = temp_.path() / "mem";
    fs::create_directories(mem);
    if (::mount("velk-test", mem.c_str(), "tmpfs", 0, "size=1m") != 0) return std::strerror(errno);
    mounted_.push_back(mem);
    for (const char* folder : folders) fs::create_directories(mem / folder);
    return {};
  }

  // Mounts an overlay at `point`; the error text, or an empty one.
  std::string mount_overlay(const fs::path& point, const std::string& options) {
    fs::create_directories(point);
    if (::mount("velk-test", point.c_str(), "overlay", 0, filled(options).c_str()) != 0) {
      return std::string(std::strerror(errno)) + " for " + filled(options);
    }
    mounted_.push_back(point);
    return {};
  }

  const fs::path& disk_folder() const { return disk_.path(); }

  DiskFolder disk_;  // removed once the overlays over it are gone
  velk::testing::TempDir temp_;
  std::vector<fs::path> mounted_;
};

struct OverlayCase {
  const char* name;
  const char* inner;  // the options of an overlay mounted first at "{inner}"; "" for none
  const char* options;
  MountVerdicts::Kind kind;
};

class OverlayVerdicts : public OverlayMounts, public ::testing::WithParamInterface<OverlayCase> {};

// An overlay's opens and reads go to its layers' files: it opens without waiting only when each
// layer lies on a file system that does, and keeps its files in memory only when each layer does,
// whichever list names the layer and however its name is escaped.
TEST_P(OverlayVerdicts, AnOverlayIsLocalOnlyWhenEachOfItsLayersIs) {
  const auto& c = GetParam();
  if (const auto error = mount_memory({"low 1", "lo w,er:2", "up", "work", "up2", "work2"}); !error.empty()) {
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << error;
  }
  if (std::string_view(c.options).find("{disk}") != std::string_view::npos && disk_folder().empty()) {
    GTEST_SKIP() << "no folder on a disk file system here (/var/tmp)";
  }
  velk::testing::write_file(temp_.path() / "mem" / "low 1" / "app.js", "memory app");
  // Its steps all go through: only where its mount lies is under test.
  SlowFuse fuse(temp_.path() / "fuse", "open");
  if (!fuse.mounted()) GTEST_SKIP() << "FUSE cannot be mounted here: " << fuse.output();
  fuse.release();
  if (*c.inner != '\0') {
    ASSERT_EQ(mount_overlay(temp_.path() / "inner", c.inner), "");
  }
  const fs::path point = temp_.path() / "overlay";
  if (const auto error = mount_overlay(point, c.options); !error.empty()) {
    GTEST_SKIP() << "this overlay cannot be mounted here: " << error;
  }

  MountVerdicts verdicts;
  const FileDescriptor root(::open(point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  EXPECT_EQ(learned(verdicts, root.get()), c.kind != MountVerdicts::Kind::MayWait);
  EXPECT_EQ(learned_kind(verdicts, root.get()), c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayVerdicts,
    ::testing::Values(
        OverlayCase{"LayersInMemory", "",
                    "lowerdir={mem}/low 1:{mem}/lo w\\,er\\:2,upperdir={mem}/up,workdir={mem}/work", Kind::Memory},
        OverlayCase{"ReadOnlyLayersInMemory", "", "lowerdir={mem}/low 1:{mem}/lo w\\,er\\:2", Kind::Memory},
        OverlayCase{"LowerLayerOnDisk", "", "lowerdir={disk}:{mem}/low 1,upperdir={mem}/up,workdir={mem}/work",
                    Kind::Local},
        OverlayCase{"LowerLayerOnFuse", "", "lowerdir={fuse}:{mem}/low 1,upperdir={mem}/up,workdir={mem}/work",
                    Kind::MayWait},
        OverlayCase{"LastLowerLayerOnFuse", "", "lowerdir={mem}/low 1:{mem}/lo w\\,er\\:2:{fuse}", Kind::MayWait},
        OverlayCase{"OverAnOverlayInMemory", "lowerdir={mem}/low 1:{mem}/lo w\\,er\\:2",
                    "lowerdir={inner},upperdir={mem}/up2,workdir={mem}/work2", Kind::Memory},
        OverlayCase{"OverAnOverlayOnDisk", "lowerdir={disk}:{mem}/low 1",
                    "lowerdir={inner},upperdir={mem}/up2,workdir={mem}/work2", Kind::Local},
        OverlayCase{"OverAnOverlayOnFuse", "lowerdir={fuse}:{mem}/low 1",
                    "lowerdir={inner},upperdir={mem}/up2,workdir={mem}/work2", Kind::MayWait},
        // Named from the working folder of whoever mounted it, which is not known here.
        OverlayCase{"LayersNamedRelatively", "", "lowerdir={relative}/low 1:{relative}/up", Kind::MayWait}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the file system has held a step on `name` by now, by its output.
bool held_on(const SlowFuse& fuse, const std::string& name) {
  return fuse.output().find("held " + name + "\n") != std::string::npos;
}

// An overlay whose lower layer is a folder on a file system that stopped answering (its lookups
// held, nothing cached): the layer is looked up from the kernel's caches alone, so the verdict
// ("may wait") comes while the file system still holds, and it was asked nothing.
TEST_F(OverlayMounts, ALayerOnAHeldFileSystemIsJudgedWithoutAskingIt) {
  if (const auto error = mount_memory({"up", "work"}); !error.empty()) {
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << error;
  }
  const fs::path fuse_at = temp_.path() / "fuse";
  SlowFuse fuse(fuse_at, "lookup");
  if (!fuse.mounted()) GTEST_SKIP() << "FUSE cannot be mounted here: " << fuse.output();
  fuse.release();
  // The server takes the signal on its own time: once a lookup has gone through, it has.
  struct stat st {};
  ASSERT_NE(::stat((fuse_at / "missing").c_str(), &st), 0);
  const fs::path point = temp_.path() / "overlay";
  if (const auto error = mount_overlay(point, "lowerdir={fuse}/x,upperdir={mem}/up,workdir={mem}/work"); !error.empty()) {
    GTEST_SKIP() << "an overlay over FUSE cannot be mounted here: " << error;
  }
  const FileDescriptor root(::open(point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);

  // Held again once a probe's lookup is.
  fuse.hold();
  std::atomic<bool> probing = true;
  std::thread probe([&] {
    struct stat probed {};
    while (probing) ::stat((fuse_at / "app.js").c_str(), &probed);
  });
  bool holding = false;
  for (int wait = 0; wait < 2000 && !holding; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    holding = held_on(fuse, "app.js");
  }
  probing = false;

  std::atomic<bool> learned_it = false;
  std::optional<bool> verdict;
  std::thread learner([&] {
    MountVerdicts verdicts;
    verdict = learned(verdicts, root.get());
    learned_it = true;
  });
  // Either the verdict comes, or the walk's lookup of the layer reaches the file system and waits.
  while (holding && !learned_it && !held_on(fuse, "x")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool layer_asked = held_on(fuse, "x");
  fuse.release();
  learner.join();
  probe.join();
  ASSERT_TRUE(holding) << "the probe's lookup was never held: " << fuse.output();
  EXPECT_FALSE(layer_asked) << "the layer's lookup waited on the file system: " << fuse.output();
  EXPECT_EQ(verdict, false);
}

// learned() in a child process, so that a walk that never ends fails the test rather than
// hanging it: the verdict as a text.
std::string learned_apart(int fd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid == 0) {
    MountVerdicts verdicts;
    const auto verdict = learned(verdicts, fd);
    const char answer = !verdict ? '?' : *verdict ? 'l' : 'w';
    (void)::write(report[1], &answer, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  // Far beyond the few table reads a verdict takes; only a walk that never ends gets here.
  pollfd answered{report[0], POLLIN, 0};
  char answer = 0;
  if (pid < 0 || ::poll(&answered, 1, 60'000) != 1 || ::read(report[0], &answer, 1) != 1) answer = 0;
  ::close(report[0]);
  if (pid > 0) {
    if (answer == 0) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  switch (answer) {
    case 'l': return "opens without waiting";
    case 'w': return "may wait";
    case '?': return "no verdict";
    default: return "no answer: the walk never ended";
  }
}

// An overlay mounted again over its own lower layer's folder after it was made: the layer's name
// now leads back to the overlay, however often it is followed (overlays stacked past what the
// kernel itself allows). The walk stops after a few overlays, and such an overlay may wait.
TEST_F(OverlayMounts, AnOverlayWhoseLayerLeadsBackToItselfMayWait) {
  if (const auto error = mount_memory({"low", "up", "work"}); !error.empty()) {
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << error;
  }
  velk::testing::write_file(temp_.path() / "mem" / "low" / "app.js", "memory app");
  const fs::path point = temp_.path() / "overlay";
  if (const auto error = mount_overlay(point, "lowerdir={mem}/low,upperdir={mem}/up,workdir={mem}/work"); !error.empty()) {
    GTEST_SKIP() << "this overlay cannot be mounted here: " << error;
  }
  {
    const FileDescriptor root(::open(point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    MountVerdicts verdicts;
    ASSERT_EQ(learned(verdicts, root.get()), true) << "its layers both lie in memory";
  }
  const fs::path low = temp_.path() / "mem" / "low";
  ASSERT_EQ(::mount(point.c_str(), low.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  mounted_.push_back(low);

  const FileDescriptor root(::open(point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  EXPECT_EQ(learned_apart(root.get()), "may wait");
}

}  // namespace
}  // namespace velk::tunnel
