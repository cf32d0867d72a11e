#include "daemon/bridges/device_file_operations.h"

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/bridges/device_file_listing.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/directory_tree.h"
#include "daemon/foundation/large_allocations.h"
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

CompleteDeviceFileOperationRequest failed_completion(std::string_view reason) {
  return {false, R"({"state":"failed","summary":)" +
                     json::to_compact("Ondrel file operation failed: " + std::string(reason)) + "}"};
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

// Reads what `fd` holds on to the end of `out` and gives its count: at most `limit` + 1 bytes, so
// that a file grown past the limit shows it. The reads fill the room `out` has; only a file longer
// than that makes more.
Result<std::size_t> append_capped(int fd, std::string& out, std::size_t limit) {
  const std::size_t at = out.size();
  std::size_t have = 0;
  for (;;) {
    const std::size_t room = std::min(out.capacity() - out.size(), limit + 1 - have);
    if (room == 0) {
      if (have > limit) break;
      foundation::reserve_transfer_room(out, at + std::min(std::max<std::size_t>(2 * have, 64 * 1024), limit + 1));
      continue;
    }
    ssize_t n = 0;
    int error = 0;
    // Room that the read fills, not zeroed first: for a file of megabytes that would cost as much
    // as the reading. (libstdc++ 12 passes the capacity as the second argument.)
    out.resize_and_overwrite(out.size() + room, [&](char* text, std::size_t) {
      n = ::read(fd, text + at + have, room);
      error = errno;
      return at + have + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0 && error == EINTR) continue;
    if (n < 0) {
      out.resize(at);
      return io_failure(error);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) {
    out.resize(at);
    return fail_message(transfer_limit_text());
  }
  return have;
}

// Sets the size of `text` without writing the characters it adds.
void set_size(std::string& text, std::size_t size) {
  text.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
}

Status list_dir(DeviceFileScope& scope, Claim& op, std::string& out) { return append_listing(scope, op.mode, op.path, out); }

Status download_file(DeviceFileScope& scope, Claim& op, std::string& out) {
  return download_device_file(scope, op.mode, op.path, out);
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

Status download_device_file(DeviceFileScope& scope, std::string_view mode, std::string_view path, std::string& out) {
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
  return append_download_response(out, foundation::decode_utf8_lossy(file->real_path.filename().native()),
                                  reader.get(), static_cast<std::size_t>(info.st_size));
}

Status append_download_response(std::string& out, std::string_view file_name, int fd, std::size_t expected) {
  using foundation::base64_encoded_length;
  constexpr std::string_view kType = R"(,"contentType":"application/octet-stream","byteCount":)";
  constexpr std::string_view kContents = R"(,"contentsBase64":")";
  constexpr std::size_t kCountDigits = 20;  // any 64-bit count
  const std::size_t start = out.size();
  std::string head = R"({"fileName":)" + json::to_compact(std::string(file_name)) + std::string(kType);
  expected = std::min(expected, kDeviceFileTransferLimit);
  // The bytes go where the room for their text ends: each group of three is then read before its
  // four characters are written over it, whatever the count's digits turn out to be.
  const std::size_t bytes_at =
      start + head.size() + kCountDigits + kContents.size() + base64_encoded_length(expected) - expected;
  // The bytes, one more to see the file end, this object's closing and the one around it.
  foundation::reserve_transfer_room(out, bytes_at + expected + 4);
  set_size(out, bytes_at);
  auto count = append_capped(fd, out, kDeviceFileTransferLimit);
  if (!count) {
    out.resize(start);
    return std::unexpected(std::move(count.error()));
  }
  const std::size_t have = *count;
  head += std::to_string(have);
  head += kContents;
  const std::size_t text_at = start + head.size();
  const std::size_t length = base64_encoded_length(have);
  std::size_t from = bytes_at;
  if (from - text_at < (have + 2) / 3) {
    // The file grew after it was checked: its bytes move on to where their text ends.
    const std::size_t to = text_at + length - have;
    foundation::reserve_transfer_room(out, to + have + 4);
    set_size(out, to + have);
    std::memmove(out.data() + to, out.data() + from, have);
    from = to;
  }
  set_size(out, std::max(from + have, text_at + length));
  std::memcpy(out.data() + start, head.data(), head.size());
  foundation::base64_encode_overlapping(out.data() + text_at, out.data() + from, have);
  out.resize(text_at + length);
  out += "\"}";
  return {};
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
  return failed_completion(done.error().to_string());
}

CompleteDeviceFileOperationRequest oversized_file_operation_completion() {
  return failed_completion(transfer_limit_text());
}

}  // namespace velk::daemon::bridges
