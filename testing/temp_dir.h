#pragma once
// A fresh folder under $TMPDIR (or /tmp) for one test, removed with everything in it at the end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velk-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes `content` to path()/relative, creating parent folders; returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content,
                              std::optional<std::filesystem::perms> mode = std::nullopt) const;
  std::string read(const std::filesystem::path& relative) const;
  bool exists(const std::filesystem::path& relative) const;
  std::filesystem::path mkdir(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

// The folder TempDir makes its folders in: $TMPDIR, else /tmp.
std::filesystem::path temp_root();

// A new empty folder (mode 0700) named `prefix` and six random characters below `under`, which no
// redaction of secret-like words changes; throws std::system_error where none can be made.
std::filesystem::path make_fresh_folder(const std::filesystem::path& under, std::string_view prefix);

// Whole-file helpers for any path; read_file throws when the file cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// Permission bits (07777) of a path, following links or of the link itself; a failed stat
// fails the calling test and gives 0.
unsigned file_mode(const std::filesystem::path& path);
unsigned link_mode(const std::filesystem::path& path);

}  // namespace velk::testing
