#pragma once
// The one way the daemon reads a file: opened without blocking, refused unless it is a regular
// file, read up to a cap. A FIFO, a device or a link to one can neither hang nor flood a reader,
// and every failure names the file.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velk::common {

// Far above any state or runtime file the daemon keeps (the health history at its largest cap).
inline constexpr std::size_t kStateFileReadLimit = std::size_t{64} << 20;

struct FileReadError {
  enum class Kind {
    Os,          // open, fstat or read failed (`error_number`)
    NotRegular,  // a FIFO, device, socket or folder
    TooLarge,    // more bytes than the cap
    NotUtf8,     // read_utf8_file only
  };
  Kind kind = Kind::Os;
  int error_number = 0;  // Os, and EISDIR for a folder
  std::string reason;    // "Is a directory (os error 21)", "stream did not contain valid UTF-8"
  std::string text;      // reason + " (path: {path})"
};

struct FileReadOptions {
  std::size_t limit = kStateFileReadLimit;
  // false: a symbolic link at the path itself fails with ELOOP instead of being followed.
  bool follow_links = true;
};

// Opens `path` for reading (O_NONBLOCK, O_CLOEXEC) and checks with fstat that it is a regular
// file; `metadata`, when given, receives that fstat. The caller owns the descriptor.
std::expected<int, FileReadError> open_regular_file(const std::filesystem::path& path, const FileReadOptions& options = {},
                                                    struct stat* metadata = nullptr);

// The whole file; a file longer than `options.limit` fails with TooLarge.
std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path,
                                                          const FileReadOptions& options = {},
                                                          struct stat* metadata = nullptr);

// The whole file when it is valid UTF-8.
std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path,
                                                         const FileReadOptions& options = {});

// At most the first `max_bytes` of the file; a longer file is not an error.
std::expected<std::string, FileReadError> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

// True for the errors that say nothing is at a path: ENOENT, and ENOTDIR where a folder on the way
// is a file. Any other failure to look (EACCES on a folder on the way, EIO) is no answer at all.
bool names_nothing_there(int error_number);

// Whether anything is at `path`, following symbolic links (a dangling link is nothing); an error
// naming the path where that cannot be told.
std::expected<bool, FileReadError> path_present(const std::filesystem::path& path);

// As read_utf8_file and read_file_bytes, with none where nothing is at the path.
std::expected<std::optional<std::string>, FileReadError> read_utf8_file_if_present(const std::filesystem::path& path,
                                                                                   const FileReadOptions& options = {});
std::expected<std::optional<std::string>, FileReadError> read_file_bytes_if_present(const std::filesystem::path& path,
                                                                                    const FileReadOptions& options = {});

}  // namespace velk::common
