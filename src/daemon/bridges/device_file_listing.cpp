#include "daemon/bridges/device_file_listing.h"

#include <algorithm>
#include <cerrno>
#include <cwctype>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::bridges {

using foundation::DaemonError;

namespace {

// Unicode case mapping comes from the C.UTF-8 locale; without it only ASCII is lowered.
locale_t utf8_ctype() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One character of valid UTF-8 at `at`.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "symlink";
  return "other";
}

std::string entry_path(DeviceFileMode mode, const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;                                  // the Ondrel root
  if (mode == DeviceFileMode::Full && folder == "/") return "/" + name;  // the filesystem root
  return folder + "/" + name;
}

struct FolderListing {
  DIR* dir = nullptr;
  ~FolderListing() {
    if (dir != nullptr) ::closedir(dir);
  }
};

}  // namespace

std::string lowercase_for_sorting(std::string_view name) {
  const std::string text = foundation::decode_utf8_lossy(name);
  std::string out;
  out.reserve(text.size());
  const locale_t locale = utf8_ctype();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = foundation::utf8_char_length(text, at);
    const char32_t c = decode_at(text, at, length);
    const char32_t lower = locale != nullptr ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale))
                           : (c >= 'A' && c <= 'Z') ? c + 32 : c;
    append_utf8(out, lower);
    at += length;
  }
  return out;
}

Result<DeviceFileListResponse> list_device_file_directory(DeviceFileScope& scope, std::string_view mode_text,
                                                          std::string_view path) {
  auto mode = normalize_device_file_mode(mode_text);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto display = normalize_device_file_path(*mode, path);
  if (!display) return std::unexpected(std::move(display.error()));
  auto folder = resolve_existing_device_file_path(scope, mode_text, path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  struct stat info {};
  if (::fstat(folder->fd.get(), &info) != 0) return foundation::fail(DaemonError::io(errno));
  if (!S_ISDIR(info.st_mode)) return foundation::fail_message("path is not a directory");

  const int dir_fd = ::openat(folder->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return foundation::fail(DaemonError::io(errno));
  FolderListing listing{::fdopendir(dir_fd)};
  if (listing.dir == nullptr) {
    const int error = errno;
    ::close(dir_fd);
    return foundation::fail(DaemonError::io(error));
  }

  DeviceFileListResponse out;
  out.mode = device_file_mode_text(*mode);
  out.root_label = device_file_root_label(*mode, *display);
  out.path = *display;
  while (out.entries.size() < kMaxListedEntries) {
    errno = 0;
    const dirent* entry = ::readdir(listing.dir);
    if (entry == nullptr) {
      if (errno != 0) return foundation::fail(DaemonError::io(errno));
      break;
    }
    const std::string_view raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    std::string name = foundation::decode_utf8_lossy(raw_name);
    struct stat own {};
    if (::fstatat(dir_fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) return foundation::fail(DaemonError::io(errno));
    if (auto valid = validate_device_file_name(name); !valid) return std::unexpected(std::move(valid.error()));
    DeviceFileEntry& listed = out.entries.emplace_back();
    listed.kind = kind_of(own.st_mode);
    listed.path = entry_path(*mode, *display, name);
    listed.name = std::move(name);
    if (S_ISREG(own.st_mode)) listed.size_bytes = static_cast<std::uint64_t>(own.st_size);
    if (own.st_mtim.tv_sec >= 0) {
      listed.modified_at_iso = foundation::utc_iso_from_unix_seconds(static_cast<std::uint64_t>(own.st_mtim.tv_sec));
    }
    listed.is_readonly = (own.st_mode & 0222) == 0;
  }

  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.entries.size());
  for (std::size_t i = 0; i < out.entries.size(); ++i) keys.emplace_back(lowercase_for_sorting(out.entries[i].name), i);
  std::ranges::stable_sort(keys, [&](const auto& a, const auto& b) {
    const bool a_dir = out.entries[a.second].kind == "directory";
    const bool b_dir = out.entries[b.second].kind == "directory";
    if (a_dir != b_dir) return a_dir;
    return a.first < b.first;
  });
  std::vector<DeviceFileEntry> sorted;
  sorted.reserve(keys.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(out.entries[index]));
  out.entries = std::move(sorted);
  return out;
}

}  // namespace velk::daemon::bridges
