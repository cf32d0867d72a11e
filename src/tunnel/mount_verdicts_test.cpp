#include "tunnel/mount_verdicts.h"

#include <fcntl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/slow_fuse.h"
#include "tunnel/mount_verdicts_test_support.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using daemon::foundation::FileDescriptor;
using velk::testing::SlowFuse;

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


// Names in an option text: "{mem}" a memory file system, "{fuse}" a FUSE file system whose steps
// all go through, "{inner}" the case's inner overlay, "{relative}" the memory file system named
// from the working folder.
struct OverlayCase {
  const char* name;
  const char* inner;  // the options of an overlay mounted first at "{inner}"; "" for none
  const char* options;
  bool opens_without_waiting;
};

class OverlayVerdicts : public ::testing::TestWithParam<OverlayCase> {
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
    };
    for (const auto& [name, value] : names) {
      for (auto at = options.find(name); at != std::string::npos; at = options.find(name, at + value.size())) {
        options.replace(at, name.size(), value);
      }
    }
    return options;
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

  velk::testing::TempDir temp_;
  std::vector<fs::path> mounted_;
};

// An overlay's opens open its layers' files: it opens without waiting only when each layer lies
// on a file system that does, whichever list names the layer and however its name is escaped.
TEST_P(OverlayVerdicts, AnOverlayIsLocalOnlyWhenEachOfItsLayersIs) {
  const auto& c = GetParam();
  const fs::path mem = temp_.path() / "mem";
  fs::create_directories(mem);
  if (::mount("velk-test", mem.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
  }
  mounted_.push_back(mem);
  for (const char* folder : {"low 1", "lo w,er:2", "up", "work", "up2", "work2"}) fs::create_directories(mem / folder);
  velk::testing::write_file(mem / "low 1" / "app.js", "memory app");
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
  EXPECT_EQ(learned(verdicts, root.get()), c.opens_without_waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayVerdicts,
    ::testing::Values(
        OverlayCase{"LayersInMemory", "",
                    "lowerdir={mem}/low 1:{mem}/lo w\\,er\\:2,upperdir={mem}/up,workdir={mem}/work", true},
        OverlayCase{"ReadOnlyLayersInMemory", "", "lowerdir={mem}/low 1:{mem}/lo w\\,er\\:2", true},
        OverlayCase{"LowerLayerOnFuse", "", "lowerdir={fuse}:{mem}/low 1,upperdir={mem}/up,workdir={mem}/work", false},
        OverlayCase{"LastLowerLayerOnFuse", "", "lowerdir={mem}/low 1:{mem}/lo w\\,er\\:2:{fuse}", false},
        OverlayCase{"OverAnOverlayInMemory", "lowerdir={mem}/low 1:{mem}/lo w\\,er\\:2",
                    "lowerdir={inner},upperdir={mem}/up2,workdir={mem}/work2", true},
        OverlayCase{"OverAnOverlayOnFuse", "lowerdir={fuse}:{mem}/low 1",
                    "lowerdir={inner},upperdir={mem}/up2,workdir={mem}/work2", false},
        // Named from the working folder of whoever mounted it, which is not known here.
        OverlayCase{"LayersNamedRelatively", "", "lowerdir={relative}/low 1:{relative}/up", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::tunnel
