#include "daemon/bridges/device_file_operations.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/bridges/device_file_listing.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/directory_tree.h"
#include "daemon/foundation/text_file_writer.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::bridges {

namespace json = common::json;
using foundation::DaemonError;
using foundation::FileDescriptor;
using foundation::fail_message;
using foundation::io_failure;
using Claim = ClaimDeviceFileOperationResponse;

namespace {

std::string transfer_limit_text() {
  return "file exceeds the " + std::to_string(kDeviceFileTransferLimit) + " byte transfer limit";
}

Status append_listing(DeviceFileScope& scope, std::string_view mode, std::string_view path, std::string& out) {
  auto listing = list_device_file_directory(scope, mode, path);
  if (!listing) return std::unexpected(std::move(listing.error()));
  out += json::to_compact(*listing);
  return {};
}

// Decodes the operation's contents where their text lies, which an upload of megabytes needs no
// second buffer for; as decode_device_file_contents does otherwise.
Result<std::string> take_contents(Claim& operation) {
  if (!operation.contents_base64) return decode_device_file_contents(std::nullopt);
  std::string text = std::move(*operation.contents_base64);
  operation.contents_base64.reset();
  const std::string_view trimmed = foundation::trim_whitespace(text);
  const auto from = static_cast<std::size_t>(trimmed.data() - text.data());
  auto bytes = foundation::base64_decode_in_place(std::move(text), from, trimmed.size());
  if (!bytes) return fail_message("invalid base64 file content: " + bytes.error().to_string());
  if (bytes->size() > kDeviceFileTransferLimit) return fail_message(transfer_limit_text());
  return bytes;
}

enum class WriteMode { Replace, Append, CreateNew, InPlace };

// A new file in the folder, written whole and flushed, then renamed over the target: a crash or a
// failure at any moment leaves the old file whole and no temporary file. An existing target's
// owner, group and mode go to the new file; a new one gets 0666 less the umask.
Status replace_regular_file(const DeviceFileTarget& target, std::string_view bytes,
                            const std::optional<struct stat>& existing) {
  FileDescriptor folder(::openat(target.parent.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return io_failure(errno);
  return foundation::replace_file_keeping_attributes_at(folder.get(), target.name, bytes, existing);
}

// Writes only a regular file, and never waits on anything else: an existing entry is checked
// before the open (a special file is not even opened, so no device driver runs), the open neither
// follows a link nor blocks, and the opened object is checked again before anything is written.
// A replaced file is written in place (opened, truncated, written) where a rename would not do:
// when it has other names, which would keep the old bytes, and when something is mounted on it
// (a bind-mounted file), which a rename cannot replace. A crash can cut such a file short.
Status write_regular_file(const DeviceFileTarget& target, std::string_view bytes, WriteMode how) {
  constexpr std::string_view kLink = "refusing to overwrite a symbolic link";
  constexpr std::string_view kNotRegular = "path is not a regular file";
  const int parent = target.parent.fd.get();
  const char* name = target.name.c_str();
  if (how != WriteMode::CreateNew) {
    struct stat existing {};
    if (::fstatat(parent, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(existing.st_mode)) return fail_message(std::string(kLink));
      if (S_ISDIR(existing.st_mode)) return io_failure(EISDIR);
      if (!S_ISREG(existing.st_mode)) return fail_message(std::string(kNotRegular));
      if (how == WriteMode::Replace) {
        if (existing.st_nlink > 1) {
          how = WriteMode::InPlace;
        } else if (auto replaced = replace_regular_file(target, bytes, existing);
                   replaced || replaced.error().error_number() != EBUSY) {
          return replaced;
        } else {
          how = WriteMode::InPlace;
        }
      }
    } else if (how == WriteMode::Replace) {
      if (errno != ENOENT) return io_failure(errno);
      return replace_regular_file(target, bytes, std::nullopt);
    }
  }
  using foundation::RegularFileWrite;
  const RegularFileWrite kind = how == WriteMode::Append      ? RegularFileWrite::Append
                                : how == WriteMode::CreateNew ? RegularFileWrite::CreateNew
                                                              : RegularFileWrite::Truncate;
  const int error = foundation::write_regular_file_at(parent, name, bytes, kind);
  if (error == 0) return {};
  if (error == ELOOP && how != WriteMode::CreateNew) return fail_message(std::string(kLink));
  // The writer's answer for something other than a regular file at the name.
  if (error == EINVAL) return fail_message(std::string(kNotRegular));
  return io_failure(error);
}

// Reads at most `limit` + 1 bytes, so a file that grew past the limit shows it.
Result<std::string> read_capped(int fd, std::size_t expected, std::size_t limit) {
  // Room that the reads fill, not zeroed first: for a file of megabytes that would cost as much
  // as the reading. (libstdc++ 12 passes the capacity as the second argument.)
  const auto grow_to = [](std::string& text, std::size_t size) {
    text.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  };
  std::string bytes;
  grow_to(bytes, std::min(expected, limit) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (have > limit) break;
      grow_to(bytes, std::min(have * 2, limit + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return fail_message(transfer_limit_text());
  bytes.resize(have);
  return bytes;
}

Status list_dir(DeviceFileScope& scope, Claim& op, std::string& out) { return append_listing(scope, op.mode, op.path, out); }

Status download_file(DeviceFileScope& scope, Claim& op, std::string& out) {
  auto download = download_device_file(scope, op.mode, op.path);
  if (!download) return std::unexpected(std::move(download.error()));
  append_download_response_json(out, *download);
  return {};
}

Status write_file(DeviceFileScope& scope, Claim& op, std::string& out) {
  auto parent = device_file_parent_path(op.mode, op.path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto target = resolve_device_file_path_for_delete(scope, op.mode, op.path);
  if (target) {
    auto mode = normalize_device_file_mode(op.mode);
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (auto safe = reject_unsafe_existing_write_target(*mode, *target); !safe) return safe;
  } else {
    target = resolve_new_device_file_path(scope, op.mode, op.path);
    if (!target) return std::unexpected(std::move(target.error()));
  }
  auto bytes = take_contents(op);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto written = write_regular_file(*target, *bytes, op.append ? WriteMode::Append : WriteMode::Replace);
      !written) {
    return written;
  }
  return append_listing(scope, op.mode, *parent, out);
}

Status create_file(DeviceFileScope& scope, Claim& op, std::string& out) {
  auto parent = device_file_parent_path(op.mode, op.path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto target = resolve_new_device_file_path(scope, op.mode, op.path);
  if (!target) return std::unexpected(std::move(target.error()));
  auto bytes = take_contents(op);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto written = write_regular_file(*target, *bytes, WriteMode::CreateNew); !written) return written;
  return append_listing(scope, op.mode, *parent, out);
}

Status upload_file(DeviceFileScope& scope, Claim& op, std::string& out) {
  if (!op.file_name) return fail_message("upload file name is required");
  auto mode = normalize_device_file_mode(op.mode);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (auto valid = validate_device_file_name(*op.file_name); !valid) return valid;
  auto folder = resolve_existing_device_file_path(scope, op.mode, op.path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  struct stat info {};
  if (::fstat(folder->fd.get(), &info) != 0) return io_failure(errno);
  if (!S_ISDIR(info.st_mode)) return fail_message("upload target is not a directory");
  // The name as received: the check above saw it trimmed, the file keeps its blanks.
  const DeviceFileTarget target{std::move(*folder), *op.file_name};
  if (auto safe = reject_unsafe_existing_write_target(*mode, target); !safe) return safe;
  if (*mode == DeviceFileMode::Full) {
    if (auto restricted = reject_restricted_full_filesystem_path(target.path()); !restricted) return restricted;
  }
  auto bytes = take_contents(op);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto written = write_regular_file(target, *bytes, WriteMode::Replace); !written) return written;
  return append_listing(scope, op.mode, op.path, out);
}

// An existing folder, or a link to one, is kept as it is; a missing one is made by mkdirat,
// which never follows the name it makes.
Status create_directory(DeviceFileScope& scope, Claim& op, std::string& out) {
  auto parent = device_file_parent_path(op.mode, op.path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto target = resolve_new_device_file_path(scope, op.mode, op.path);
  if (!target) return std::unexpected(std::move(target.error()));
  const int at = target->parent.fd.get();
  const char* name = target->name.c_str();
  struct stat info {};
  if (::fstatat(at, name, &info, 0) == 0) {
    if (!S_ISDIR(info.st_mode)) return fail_message("target path already exists and is not a directory");
  } else if (errno != ENOENT) {
    return io_failure(errno);
  } else if (::mkdirat(at, name, 0777) != 0) {
    const int error = errno;
    // Made by someone else meanwhile: a folder there is what was asked for.
    if (error != EEXIST || ::fstatat(at, name, &info, 0) != 0 || !S_ISDIR(info.st_mode)) return io_failure(error);
  }
  return append_listing(scope, op.mode, *parent, out);
}

Status delete_path(DeviceFileScope& scope, Claim& op, std::string& out) {
  auto parent = device_file_parent_path(op.mode, op.path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto target = resolve_device_file_path_for_delete(scope, op.mode, op.path);
  if (!target) return std::unexpected(std::move(target.error()));
  const int at = target->parent.fd.get();
  struct stat info {};
  if (::fstatat(at, target->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return io_failure(errno);
  if (S_ISDIR(info.st_mode) && op.recursive) {
    if (auto removed = foundation::remove_tree_at(at, target->name); !removed) return removed;
  } else if (::unlinkat(at, target->name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return io_failure(errno);
  }
  return append_listing(scope, op.mode, *parent, out);
}

struct OperationRow {
  std::string_view name;
  std::string_view verb;  // of the success summary
  Status (*run)(DeviceFileScope&, Claim&, std::string&);
};

constexpr std::array<OperationRow, 7> kOperations{{
    {"list_dir", "Listed files", list_dir},
    {"download_file", "Prepared file download", download_file},
    {"write_file", "Saved file", write_file},
    {"create_file", "Created file", create_file},
    {"upload_file", "Uploaded file", upload_file},
    {"create_directory", "Created folder", create_directory},
    {"delete_path", "Deleted path", delete_path},
}};

const OperationRow* find_operation(std::string_view name) {
  for (const auto& row : kOperations) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

Result<DeviceFileDownload> download_device_file(DeviceFileScope& scope, std::string_view mode, std::string_view path) {
  auto file = resolve_existing_device_file_path(scope, mode, path);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat info {};
  if (::fstat(file->fd.get(), &info) != 0) return io_failure(errno);
  if (!S_ISREG(info.st_mode)) return fail_message("path is not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > kDeviceFileTransferLimit) return fail_message(transfer_limit_text());
  // Reopens the very file checked above (the descriptor's own link, not its path).
  const std::string self = "/proc/self/fd/" + std::to_string(file->fd.get());
  FileDescriptor reader(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!reader) return io_failure(errno);
  auto bytes = read_capped(reader.get(), static_cast<std::size_t>(info.st_size), kDeviceFileTransferLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return DeviceFileDownload{foundation::decode_utf8_lossy(file->real_path.filename().native()), std::move(*bytes)};
}

void append_download_response_json(std::string& out, const DeviceFileDownload& download) {
  out.reserve(out.size() + foundation::base64_encoded_length(download.bytes.size()) + download.file_name.size() + 160);
  out += R"({"fileName":)";
  out += json::to_compact(download.file_name);
  out += R"(,"contentType":"application/octet-stream","byteCount":)";
  out += std::to_string(download.bytes.size());
  out += R"(,"contentsBase64":")";
  foundation::base64_encode_append(out, download.bytes);
  out += "\"}";
}

Result<std::string> decode_device_file_contents(const std::optional<std::string>& contents) {
  if (!contents) return fail_message("file content is required");
  auto bytes = foundation::base64_decode(foundation::trim_whitespace(*contents));
  if (!bytes) return fail_message("invalid base64 file content: " + bytes.error().to_string());
  if (bytes->size() > kDeviceFileTransferLimit) return fail_message(transfer_limit_text());
  return bytes;
}

Status execute_claimed_file_operation(Claim& operation, std::string& out) {
  const OperationRow* row = find_operation(operation.operation);
  if (row == nullptr) return fail_message("unsupported file operation '" + operation.operation + "'");
  DeviceFileScope scope;
  return row->run(scope, operation, out);
}

CompleteDeviceFileOperationRequest complete_claimed_file_operation(Claim operation) {
  // The success form goes first, so that a large result is written where it is posted from.
  std::string body;
  if (const OperationRow* row = find_operation(operation.operation)) {
    const std::string summary = std::string(row->verb) + " in " + operation.mode + " mode at '" + operation.path + "'.";
    body = R"({"state":"succeeded","summary":)" + json::to_compact(summary) + R"(,"result":)";
  }
  auto done = execute_claimed_file_operation(operation, body);
  if (done) {
    body += '}';
    return {true, std::move(body)};
  }
  return {false, R"({"state":"failed","summary":)" +
                     json::to_compact("Ondrel file operation failed: " + done.error().to_string()) + "}"};
}

}  // namespace velk::daemon::bridges
