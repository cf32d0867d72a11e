#pragma once
// Tarballs with any entry, as a hostile or a careless publisher makes them: absolute names, ".."
// components, symbolic and hard links, devices, FIFOs, set-user-id bits; gzip-compressed or plain.

#include <sys/types.h>

#include <string>
#include <vector>

namespace velk::testing {

struct TarEntry {
  enum class Type { File, Directory, Symlink, Hardlink, CharDevice, Fifo };
  std::string name;  // written as given
  Type type = Type::File;
  std::string content;  // File
  std::string link;     // Symlink and Hardlink targets, as given
  mode_t mode = 0644;

  static TarEntry file(std::string name, std::string content, mode_t mode = 0644);
  static TarEntry directory(std::string name, mode_t mode = 0755);
  static TarEntry symlink(std::string name, std::string target);
  static TarEntry hardlink(std::string name, std::string target);
};

// A pax tar archive of the entries in order, gzip-compressed unless `gzip` is false.
std::string make_tarball(const std::vector<TarEntry>& entries, bool gzip = true);

}  // namespace velk::testing
