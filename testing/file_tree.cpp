#include "testing/file_tree.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> tree_contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().lexically_relative(root).string();
    if (e.is_symlink()) {
      out[name] = "link -> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      out[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

void make_folder_chain(const fs::path& top, std::size_t depth) {
  const auto failed = [](const char* what) {
    throw std::runtime_error(std::string("make_folder_chain: ") + what + ": " + std::strerror(errno));
  };
  fs::create_directories(top);
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) failed("open");
  for (std::size_t level = 0; level < depth; ++level) {
    if (::mkdirat(at, "d", 0755) != 0) failed("mkdirat");
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    if (next < 0) failed("openat");
    at = next;
  }
  const int file = ::openat(at, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(at);
  if (file < 0) failed("create");
  ::close(file);
}

void make_wide_tree(const fs::path& top, std::size_t folders, std::size_t files_each) {
  for (std::size_t i = 0; i < folders; ++i) {
    const fs::path folder = top / ("s" + std::to_string(i));
    fs::create_directories(folder);
    for (std::size_t j = 0; j < files_each; ++j) {
      const fs::path file = folder / ("f" + std::to_string(j));
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "x", 1) != 1) {
        throw std::runtime_error("make_wide_tree: " + file.string() + ": " + std::strerror(errno));
      }
      ::close(fd);
    }
  }
}

}  // namespace velk::testing
