#pragma once
// Reading a whole file as UTF-8 text, for every reader of state, config and system files.

#include <expected>
#include <filesystem>
#include <string>

namespace velk::common {

struct FileReadError {
  int error_number = 0;  // 0 when the bytes are not UTF-8
  std::string text;      // "Is a directory (os error 21)", "stream did not contain valid UTF-8"
};

// The file's bytes, whatever they hold.
std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path);

// The file's bytes when they are valid UTF-8.
std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path);

// Whether the path's metadata can be read, following symbolic links.
bool path_metadata_readable(const std::filesystem::path& path);

}  // namespace velk::common
