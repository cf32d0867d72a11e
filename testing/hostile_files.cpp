#include "testing/hostile_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <stdexcept>

#include "common/file_reader.h"

namespace velk::testing {
namespace fs = std::filesystem;

namespace {

void check(bool ok, const std::string& what, const fs::path& path) {
  if (!ok) throw std::runtime_error(what + " failed at " + path.string());
}

void make_parent(const fs::path& path) { fs::create_directories(path.parent_path()); }

}  // namespace

const std::vector<HostileFile>& hostile_files() {
  static const std::vector<HostileFile> cases = {
      {"FIFO", false,
       [](const fs::path& p) {
         make_parent(p);
         check(::mkfifo(p.c_str(), 0600) == 0, "mkfifo", p);
       }},
      {"character device", false,
       [](const fs::path& p) {
         make_parent(p);
         // A device node needs privilege; without it a link to one is the same thing to a reader.
         if (::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) fs::create_symlink("/dev/zero", p);
       }},
      {"folder", false,
       [](const fs::path& p) { fs::create_directories(p); }},
      {"link to /dev/zero", true,
       [](const fs::path& p) {
         make_parent(p);
         fs::create_symlink("/dev/zero", p);
       }},
      {"sparse file over the cap", false,
       [](const fs::path& p) {
         make_parent(p);
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         check(fd >= 0, "open", p);
         const int truncated = ::ftruncate(fd, static_cast<off_t>(common::kStateFileReadLimit) + 1);
         ::close(fd);
         check(truncated == 0, "ftruncate", p);
       }},
  };
  return cases;
}

void release_fifo(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace velk::testing
