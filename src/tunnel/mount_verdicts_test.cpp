#include "tunnel/mount_verdicts.h"

#include <fcntl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using daemon::foundation::FileDescriptor;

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
      EXPECT_FALSE(verdicts.opens_without_waiting(first.get())) << "not learned yet";
      verdicts.learn(first.get());
      EXPECT_TRUE(verdicts.opens_without_waiting(first.get()));
    }
    ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("velk-test", point.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    const FileDescriptor second(::open(point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(second);
    EXPECT_FALSE(verdicts.opens_without_waiting(second.get())) << "the new mount is learned anew";
    verdicts.learn(second.get());
    EXPECT_TRUE(verdicts.opens_without_waiting(second.get()));
    ::umount2(point.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace velk::tunnel
