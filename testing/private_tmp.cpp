#include "testing/private_tmp.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "testing/temp_dir.h"

namespace velk::testing {

namespace fs = std::filesystem;

namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_whole(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The mount namespace this process started in, read before it took one of its own.
std::string& started_in() {
  static std::string namespace_link;
  return namespace_link;
}

// The folder the tmpfs covers.
fs::path& covered() {
  static fs::path folder;
  return folder;
}

// The namespace and the tmpfs over `root`.
std::string cover(const fs::path& root) {
  std::error_code ec;
  started_in() = fs::read_symlink("/proc/self/ns/mnt", ec).string();
  if (ec) return "cannot read /proc/self/ns/mnt: " + ec.message();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return failed("unshare(CLONE_NEWNS)");
    // Not root: a user namespace gives the mount namespace, this account mapped to itself.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (!write_whole("/proc/self/setgroups", "deny") ||
        !write_whole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_whole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
      return "cannot map this account into a user namespace of its own";
    }
  }
  // Nothing mounted here reaches the host's namespace, nor the other way.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
  if (::mount("velk-test-tmp", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return failed("a tmpfs at " + root.string());
  }
  return private_tmp_failure(root);
}

}  // namespace

std::string enter_private_tmp() {
  // Covering the temporary folder itself would hide all it holds, a checkout or build folder among it.
  fs::path root;
  try {
    root = make_fresh_folder(temp_root(), "velk-tmp");
  } catch (const std::system_error& e) {
    return std::string("a folder for the tmpfs: ") + e.what();
  }
  if (std::string failure = cover(root); !failure.empty()) {
    ::umount2(root.c_str(), MNT_DETACH);
    ::rmdir(root.c_str());
    return failure;
  }
  if (::setenv("TMPDIR", root.c_str(), 1) != 0) return failed("setting TMPDIR");
  covered() = root;
  return "";
}

std::string leave_private_tmp() {
  const fs::path root = covered();
  if (root.empty()) return "no private temporary folder was entered";
  if (::umount2(root.c_str(), MNT_DETACH) != 0) return failed("unmounting " + root.string());
  if (::rmdir(root.c_str()) != 0) return failed("removing " + root.string());
  covered().clear();
  return "";
}

std::string private_tmp_failure(const fs::path& folder) {
  struct statfs on {};
  if (::statfs(folder.c_str(), &on) != 0) return failed("statfs " + folder.string());
  if (on.f_type != TMPFS_MAGIC) return folder.string() + " is not on a tmpfs";
  // The root of its own mount: ".." lies on another device, or is the folder itself at "/".
  struct stat self {}, above {};
  if (::stat(folder.c_str(), &self) != 0 || ::stat((folder / "..").c_str(), &above) != 0) {
    return failed("stat " + folder.string());
  }
  if (self.st_dev == above.st_dev && self.st_ino != above.st_ino) return folder.string() + " is not a mount's root";
  if (started_in().empty()) return "this process took no mount namespace of its own";
  std::error_code ec;
  if (fs::read_symlink("/proc/self/ns/mnt", ec).string() == started_in() || ec) {
    return "the mount namespace is the one this process started in";
  }
  return "";
}

}  // namespace velk::testing
