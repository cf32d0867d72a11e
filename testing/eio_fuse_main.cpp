// eio-fuse: a FUSE file system that mirrors the folder BACKING at MOUNTPOINT, every change made
// through it made there, but for the chosen files, which answer like a failing disk: each read (or
// each open) of them answers EIO, for tests of a data folder whose disk fails under a file.
//   eio-fuse BACKING MOUNTPOINT read|look PATH...
// PATH: a file's path below the mount ("runtime/cloud-claimed-jobs.json"); the name fails, whichever
// file a rename puts there. "read": it opens, and its reads fail; "look": every look at the name
// (a stat, an open, a rename onto it) fails, whether a file is there or not. Nothing is cached by the
// kernel, so a switch holds from the next step on.
// SIGUSR1 lets the chosen files answer as the others do ("switched to answer" once made); SIGUSR2
// fails them again ("switched to fail").
// Prints "mounted" once the mount is in place, then serves until SIGTERM, SIGINT or its parent
// ends (then it is killed), and at the latest for 10 minutes. Exit code 3: it cannot mount here.

#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <string_view>

#include "testing/fuse_serving.h"

namespace {

std::string g_backing;
std::set<std::string, std::less<>> g_failing_paths;  // "/runtime/x.json"
bool g_fail_looks = false;
std::atomic<bool> g_failing{true};

std::string real(const char* path) { return g_backing + path; }

int result(int r) { return r < 0 ? -errno : 0; }

// Whether `path` (none for a file removed while open) answers EIO now.
bool fails(const char* path) { return path != nullptr && g_failing && g_failing_paths.contains(path); }

void* on_init(fuse_conn_info*, fuse_config* config) {
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  // Open files are served through their descriptors, so a removed one needs no hidden name (its
  // steps then come without a path).
  config->hard_remove = 1;
  return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (g_fail_looks && fi == nullptr && fails(path)) return -EIO;
  return result(fi != nullptr ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st));
}

int on_readlink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlink(real(path).c_str(), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int on_mknod(const char* path, mode_t mode, dev_t device) {
  return result(S_ISFIFO(mode) ? ::mkfifo(real(path).c_str(), mode) : ::mknod(real(path).c_str(), mode, device));
}

int on_rename(const char* from, const char* to, unsigned int flags) {
  return result(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
  return result(fi != nullptr ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(real(path).c_str(), size));
}

int on_open(const char* path, fuse_file_info* fi) {
  if (g_fail_looks && fails(path)) return -EIO;
  const int fd = ::open(real(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int on_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (!g_fail_looks && fails(path)) return -EIO;
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int on_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = ::opendir(real(path).c_str());
  if (dir == nullptr) return -errno;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
    if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 5 ? std::string_view(argv[3]) : std::string_view();
  if (mode != "read" && mode != "look") {
    std::cerr << "usage: eio-fuse BACKING MOUNTPOINT read|look PATH...\n";
    return 2;
  }
  if (!velk::testing::fuse_serving::tie_to_parent()) return 1;
  g_backing = argv[1];
  g_fail_looks = mode == "look";
  for (int i = 4; i < argc; ++i) g_failing_paths.insert("/" + std::string(argv[i]));
  velk::testing::fuse_serving::take_switches([](bool answer) { g_failing = !answer; }, "answer", "fail");

  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readlink = on_readlink;
  ops.mknod = on_mknod;
  ops.mkdir = [](const char* path, mode_t mode) { return result(::mkdir(real(path).c_str(), mode)); };
  ops.unlink = [](const char* path) { return result(::unlink(real(path).c_str())); };
  ops.rmdir = [](const char* path) { return result(::rmdir(real(path).c_str())); };
  ops.symlink = [](const char* target, const char* path) { return result(::symlink(target, real(path).c_str())); };
  ops.rename = on_rename;
  ops.link = [](const char* from, const char* to) { return result(::link(real(from).c_str(), real(to).c_str())); };
  ops.chmod = [](const char* path, mode_t mode, fuse_file_info* fi) {
    return result(fi != nullptr ? ::fchmod(static_cast<int>(fi->fh), mode) : ::chmod(real(path).c_str(), mode));
  };
  ops.chown = [](const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    return result(fi != nullptr ? ::fchown(static_cast<int>(fi->fh), uid, gid)
                                : ::lchown(real(path).c_str(), uid, gid));
  };
  ops.truncate = on_truncate;
  ops.open = on_open;
  ops.create = on_create;
  ops.read = on_read;
  ops.write = on_write;
  ops.statfs = [](const char* path, struct statvfs* st) { return result(::statvfs(real(path).c_str(), st)); };
  ops.release = [](const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); };
  ops.fsync = [](const char*, int, fuse_file_info* fi) { return result(::fsync(static_cast<int>(fi->fh))); };
  ops.readdir = on_readdir;
  ops.utimens = [](const char* path, const timespec times[2], fuse_file_info* fi) {
    return result(fi != nullptr ? ::futimens(static_cast<int>(fi->fh), times)
                                : ::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
  };

  char program[] = "eio-fuse";
  char* fuse_argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr) return 3;
  const int code = velk::testing::fuse_serving::mount_and_serve(fuse_get_session(fs), argv[2]);
  fuse_destroy(fs);
  return code;
}
