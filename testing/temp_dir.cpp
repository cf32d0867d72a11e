#include "testing/temp_dir.h"

#include "common/redact.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace velk::testing {

namespace fs = std::filesystem;

namespace {

// A test may leave read-only folders behind; open them up so the removal can go through.
void make_removable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

}  // namespace

fs::path temp_root() {
  const char* env = std::getenv("TMPDIR");
  return (env && *env) ? fs::path(env) : fs::path("/tmp");
}

fs::path make_fresh_folder(const fs::path& under, std::string_view prefix) {
  std::string pattern = (under / (std::string(prefix) + "-XXXXXX")).string();
  for (;;) {
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    fs::path made(buf.data());
    // Random letters that spell a secret's marker ("psk", "key") would have the daemon redact
    // every text that names a path below, and a test comparing such a text fail by chance.
    const std::string drawn = made.filename().string().substr(prefix.size());
    if (common::redact_secret_like_text(drawn) == drawn) return made;
    ::rmdir(made.c_str());
  }
}

TempDir::TempDir(std::string_view prefix) : path_(make_fresh_folder(temp_root(), prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  if (fs::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1) || ec) {
    make_removable(path_);
    fs::remove_all(path_, ec);
  }
}

fs::path TempDir::write(const fs::path& relative, std::string_view content, std::optional<fs::perms> mode) const {
  fs::path full = path_ / relative;
  write_file(full, content);
  if (mode) fs::permissions(full, *mode, fs::perm_options::replace);
  return full;
}

std::string TempDir::read(const fs::path& relative) const { return read_file(path_ / relative); }

bool TempDir::exists(const fs::path& relative) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path_ / relative, ec));
}

fs::path TempDir::mkdir(const fs::path& relative) const {
  fs::path full = path_ / relative;
  fs::create_directories(full);
  return full;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

unsigned file_mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

unsigned link_mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace velk::testing
