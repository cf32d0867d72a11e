#include "daemon/updates/tarball_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/foundation/text.h"

namespace velk::daemon::updates {

using foundation::DaemonError;
using foundation::io_failure;

namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::unexpected<DaemonError> refuse(std::string_view name, std::string_view reason) {
  return io_failure(fmt::format("update artifact entry '{}' refused: {}", name, reason));
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

enum class NameRefusal { Absolute, ClimbsUp };

std::string_view entry_refusal_text(NameRefusal why) {
  return why == NameRefusal::Absolute ? "absolute name" : "name has a '..' component";
}

std::string_view link_target_refusal_text(NameRefusal why) {
  return why == NameRefusal::Absolute ? "is absolute" : "has a '..' component";
}

// The entry's name relative to the staging folder ("" for the folder itself), or why it is refused.
std::expected<std::string, NameRefusal> relative_name(std::string_view name) {
  if (name.starts_with('/')) return std::unexpected(NameRefusal::Absolute);
  const auto parts = components(name);
  for (const auto part : parts) {
    if (part == "..") return std::unexpected(NameRefusal::ClimbsUp);
  }
  return foundation::joined(parts, "/");
}

// A symbolic link may climb only with leading ".." components, and no higher than the staging
// folder: every folder an entry lies in is a real folder (nothing is written through a link), so
// those steps are exact. A ".." after a name could climb out of a linked folder, so it is refused.
std::optional<std::string> symlink_refusal(std::string_view relative, std::string_view target) {
  if (target.empty()) return "symbolic link has an empty target";
  if (target.starts_with('/')) return fmt::format("symbolic link target '{}' is absolute", target);
  const std::size_t depth = components(relative).size() - 1;
  std::size_t climbs = 0;
  bool named = false;
  for (const auto part : components(target)) {
    if (part != "..") {
      named = true;
    } else if (named) {
      return fmt::format("symbolic link target '{}' has a '..' after a name", target);
    } else if (++climbs > depth) {
      return fmt::format("symbolic link target '{}' leaves the staging folder", target);
    }
  }
  return std::nullopt;
}

std::optional<std::string> type_refusal(mode_t type) {
  switch (type) {
    case AE_IFREG:
    case AE_IFDIR:
    case AE_IFLNK:
      return std::nullopt;
    case AE_IFCHR:
    case AE_IFBLK:
      return "device node";
    case AE_IFIFO:
      return "FIFO";
    case AE_IFSOCK:
      return "socket";
    default:
      return "unsupported entry type";
  }
}

bool through_symlink(const std::filesystem::path& root, std::string_view relative) {
  std::filesystem::path path = root;
  for (const auto part : components(relative)) {
    path /= part;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

foundation::Status copy_entry_data(archive* in, archive* out, std::string_view name) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return io_failure(fmt::format("failed to read update artifact entry '{}': {}", name, archive_text(in)));
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
      return io_failure(fmt::format("failed to write update artifact entry '{}': {}", name, archive_text(out)));
    }
  }
}

}  // namespace

foundation::Status unpack_update_tarball(std::string_view bytes, const std::filesystem::path& destination) {
  std::error_code ec;
  // The folder is ours; resolving it keeps the link checks below to the archive's own names.
  const auto root = std::filesystem::canonical(destination, ec);
  if (ec) return std::unexpected(foundation::naming_path(DaemonError::io(ec), destination.string()));

  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return io_failure("cannot allocate the archive reader");
  const bool gzip = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f && static_cast<unsigned char>(bytes[1]) == 0x8b;
  if (gzip) archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return io_failure(fmt::format("failed to read update artifact archive: {}", archive_text(in.get())));
  }
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return io_failure(fmt::format("failed to read update artifact archive: {}", archive_text(in.get())));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto relative = relative_name(name);
    if (!relative) return refuse(name, entry_refusal_text(relative.error()));
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = relative_name(hardlink);
      if (!target) return refuse(name, fmt::format("hard link target '{}' {}", hardlink, link_target_refusal_text(target.error())));
      if (target->empty()) return refuse(name, "hard link to the staging folder");
      // A second name for a link inode would carry its relative target to another place.
      if (through_symlink(root, *target)) return refuse(name, fmt::format("hard link target '{}' is or passes a symbolic link", hardlink));
      archive_entry_copy_hardlink(entry, (root / *target).c_str());
    } else if (auto why = type_refusal(archive_entry_filetype(entry))) {
      return refuse(name, *why);
    }
    if (relative->empty()) continue;  // the staging folder itself ("./")
    if (archive_entry_filetype(entry) == AE_IFLNK && !archive_entry_hardlink(entry)) {
      const char* target = archive_entry_symlink(entry);
      if (auto why = symlink_refusal(*relative, target ? target : "")) return refuse(name, *why);
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_copy_pathname(entry, (root / *relative).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return io_failure(fmt::format("failed to unpack update artifact entry '{}': {}", name, archive_text(out.get())));
    }
    if (archive_entry_size(entry) > 0) VELK_TRY(copy_entry_data(in.get(), out.get(), name));
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return io_failure(fmt::format("failed to unpack update artifact entry '{}': {}", name, archive_text(out.get())));
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return io_failure(fmt::format("failed to finish unpacking update artifact: {}", archive_text(out.get())));
  }
  return {};
}

}  // namespace velk::daemon::updates
