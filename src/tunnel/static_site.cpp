#include "tunnel/static_site.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/file_reader.h"
#include "common/utf8.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/placeholder_page.h"
#include "daemon/foundation/text.h"

namespace velk::tunnel {

namespace fs = std::filesystem;
using daemon::foundation::FileDescriptor;
using daemon::foundation::LookupMode;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

bool inside(const fs::path& real, const fs::path& root) {
  const std::string& r = root.native();
  const std::string& p = real.native();
  if (p == r) return true;
  if (r == "/") return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Reads the whole file in chunks and checks it is valid UTF-8 without holding more than one
// chunk; the number of bytes checked, or nothing (a file that grows past `cap` too).
std::optional<std::uint64_t> valid_utf8_length(int fd, std::uint64_t cap) {
  std::array<char, kChunk + 4> buffer;
  std::size_t carried = 0;  // the start of a character cut by the chunk's end
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data() + carried, kChunk, static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > cap) return std::nullopt;
    const std::string_view bytes(buffer.data(), carried + static_cast<std::size_t>(n));
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        ++i;
        continue;
      }
      const auto scan = common::scan_utf8_sequence(bytes, i);
      if (scan.complete) {
        i += scan.valid_bytes;
      } else if (i + scan.valid_bytes == bytes.size() && scan.valid_bytes > 0) {
        break;  // may complete in the next chunk
      } else {
        return std::nullopt;
      }
    }
    carried = bytes.size() - i;
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(), buffer.begin());
  }
  if (carried != 0) return std::nullopt;
  return total;
}

// Opens `name` below `dir_fd` where the kernel's own walk stays below it: a link is followed
// while it leads down, and any step above the folder ("..", an absolute link, a /proc link) fails
// with EXDEV or ELOOP. The walk itself is the containment check, so it takes no more calls.
FileDescriptor open_beneath(int dir_fd, const char* name, int flags, LookupMode mode) {
  for (int attempt = 0;; ++attempt) {
    // Where nothing may wait, no other mount is entered: its open may ask a server.
    const std::uint64_t resolve =
        RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (mode == LookupMode::CachedOnly ? RESOLVE_NO_XDEV : 0);
    FileDescriptor fd = daemon::foundation::open_resolved(dir_fd, name, flags, resolve, mode);
    if (fd) return fd;
    // EAGAIN: a rename or mount elsewhere raced the walk; it is safe to walk again. Where only
    // cached steps may be taken it means "would wait" instead.
    if (errno != EAGAIN || mode == LookupMode::CachedOnly || attempt >= 8) return {};
  }
}

// Whether opening a file on a mount may wait for a peer or a server (FUSE, NFS and the like send
// every open to theirs), learned from the mount table on a blocking thread and kept by mount id
// and the device its files report, so a mount id used again for another file system is learned
// anew.
// Far above a mount table with thousands of mounts.
constexpr std::size_t kMountTableLimit = std::size_t{8} << 20;

class MountVerdicts {
 public:
  static MountVerdicts& get() {
    static MountVerdicts verdicts;
    return verdicts;
  }

  // True only for a mount already known to open without waiting.
  bool opens_without_waiting(int fd) {
    const auto key = key_of(fd);
    if (!key) return false;
    std::lock_guard lock(mu_);
    const auto found = known_.find(*key);
    return found != known_.end() && found->second;
  }

  // Reads the mount table when `fd`'s mount is not known yet. For a blocking thread.
  void learn(int fd) {
    const auto key = key_of(fd);
    if (!key) return;
    {
      std::lock_guard lock(mu_);
      if (known_.contains(*key)) return;
    }
    // A table that cannot be read leaves the mount unknown-local: its opens go to the blocking threads.
    bool local = false;
    const auto table = common::read_file_bytes("/proc/self/mountinfo", {.limit = kMountTableLimit});
    std::string_view rest = table ? std::string_view(*table) : std::string_view();
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE ..."
      std::uint64_t id = 0;
      const auto [after_id, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
      if (ec != std::errc() || after_id == line.data() || id != key->first) continue;
      const auto dash = line.find(" - ");
      if (dash == std::string_view::npos) break;
      const std::string_view fs = line.substr(dash + 3);
      local = local_type(fs.substr(0, fs.find(' ')));
      break;
    }
    std::lock_guard lock(mu_);
    if (known_.size() >= 4096) known_.clear();
    known_[*key] = local;
  }

 private:
  static std::optional<std::pair<std::uint64_t, dev_t>> key_of(int fd) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0 ||
        (st.stx_mask & STATX_MNT_ID) == 0) {
      return std::nullopt;
    }
    return std::pair{static_cast<std::uint64_t>(st.stx_mnt_id), ::makedev(st.stx_dev_major, st.stx_dev_minor)};
  }

  // Disk and memory file systems, whose open asks no peer.
  static bool local_type(std::string_view type) {
    static constexpr std::array<std::string_view, 21> kLocal = {
        "ext2",  "ext3",     "ext4",  "xfs",   "btrfs", "f2fs", "tmpfs",   "ramfs", "vfat",   "exfat",   "msdos",
        "ntfs3", "squashfs", "erofs", "iso9660", "udf", "jfs",  "overlay", "zfs",   "bcachefs", "hfsplus"};
    return std::find(kLocal.begin(), kLocal.end(), type) != kLocal.end();
  }

  std::mutex mu_;
  std::map<std::pair<std::uint64_t, dev_t>, bool> known_;
};

// An open that failed only on a step above the folder: the target may still lie inside (an
// absolute link to the folder's own files), which the slower check by real path tells.
bool left_the_folder(int error) { return error == EXDEV || error == ENOSYS || error == EPERM; }

}  // namespace

std::string_view placeholder_page() {
  static const std::string kPage = daemon::foundation::placeholder_page_html({
      .title = "velk Application",
      .styles = {"main { max-width: 960px; margin: 0 auto; padding: 2rem; }"},
      .content = {"<h1>velk Application Server</h1>",
                  "<p>This application is published through a velk Cloud managed tunnel.</p>"},
  });
  return kPage;
}

std::string_view mime_type_for_extension(std::string_view extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes = {{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"webmanifest", "application/manifest+json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  }};
  const std::string lower = daemon::foundation::ascii_lower(extension);
  for (const auto& [ext, type] : kTypes) {
    if (ext == lower) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> path_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (name.empty() || name == ".." || dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool has_parent_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::optional<ProjectTree> ProjectTree::over(int root_fd, LookupMode mode) {
  if (root_fd < 0) return std::nullopt;
  return ProjectTree(root_fd, mode);
}

bool ProjectTree::opens_without_waiting() const {
  if (!local_mount_) local_mount_ = MountVerdicts::get().opens_without_waiting(root_);
  return *local_mount_;
}

void ProjectTree::learn_mount() const { MountVerdicts::get().learn(root_); }

bool ProjectTree::describe(int fd, unsigned* type, std::uint64_t* size) const {
  // Where nothing may wait, what the kernel holds is enough: a file system's server is not asked.
  const int sync = mode_ == LookupMode::CachedOnly ? AT_STATX_DONT_SYNC : AT_STATX_SYNC_AS_STAT;
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | sync, STATX_TYPE | STATX_SIZE, &st) != 0) return false;
  *type = st.stx_mode & S_IFMT;
  *size = st.stx_size;
  return true;
}

const fs::path* ProjectTree::real_root() const {
  if (!real_root_) {
    auto real = daemon::foundation::descriptor_real_path(root_);
    real_root_ = real ? std::move(*real) : fs::path();
  }
  return real_root_->empty() ? nullptr : &*real_root_;
}

FileDescriptor ProjectTree::open_inside(const fs::path& relative, int flags) const {
  const char* name = relative.empty() ? "." : relative.c_str();
  FileDescriptor fd = open_beneath(root_, name, flags, mode_);
  if (fd) return fd;
  if (mode_ == LookupMode::CachedOnly && (errno == EAGAIN || left_the_folder(errno))) {
    // Not from the caches, or the check by real path that follows: both are a blocking thread's.
    would_wait_ = true;
    errno = EAGAIN;
    return fd;
  }
  if (!left_the_folder(errno)) return fd;
  // Rare: a link that leaves by an absolute path or by "..". Followed, then checked by where the
  // descriptor lies; a file to read is opened again through the checked descriptor.
  FileDescriptor path_fd(::openat(root_, name, O_PATH | O_CLOEXEC | (flags & O_DIRECTORY)));
  const fs::path* root = path_fd ? real_root() : nullptr;
  auto real = root ? daemon::foundation::descriptor_real_path(path_fd.get()) : fs::path();
  if (!root || !real || !inside(*real, *root)) {
    errno = EXDEV;
    return {};
  }
  if ((flags & O_PATH) != 0) return path_fd;
  const std::string proc = "/proc/self/fd/" + std::to_string(path_fd.get());
  return FileDescriptor(::open(proc.c_str(), flags | O_CLOEXEC));
}

bool ProjectTree::is_directory(const fs::path& relative) const {
  return static_cast<bool>(open_inside(relative, O_PATH | O_DIRECTORY));
}

std::optional<OpenedFile> ProjectTree::open_file(const fs::path& relative, FileState* why) const {
  if (why) *why = FileState::Missing;
  if (mode_ == LookupMode::CachedOnly && !opens_without_waiting()) {
    would_wait_ = true;
    return std::nullopt;
  }
  // Opened for reading at once, without blocking on a FIFO, and kept only when regular.
  FileDescriptor fd = open_inside(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  unsigned type = 0;
  std::uint64_t size = 0;
  if (!fd) {
    // A regular file inside that cannot be read (its mode, no descriptors left) is unreadable.
    if (why && errno != ENOENT && errno != ENOTDIR && errno != EAGAIN) {
      const FileDescriptor path_fd = open_inside(relative, O_PATH);
      if (path_fd && describe(path_fd.get(), &type, &size) && type == S_IFREG) *why = FileState::Unreadable;
    }
    return std::nullopt;
  }
  if (!describe(fd.get(), &type, &size) || type != S_IFREG) return std::nullopt;
  return OpenedFile{std::move(fd), size};
}

std::vector<std::string> ProjectTree::list(const fs::path& relative) const {
  std::vector<std::string> names;
  FileDescriptor fd = open_inside(relative, O_RDONLY | O_DIRECTORY);
  if (!fd) return names;
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return names;
  (void)fd.release();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::optional<fs::path> ProjectTree::serve_root_unlisted() const {
  // The folder itself when it has an index page, else "dist", else a "browser" folder below
  // "frontend/dist", else the folder itself. So without "dist" and "frontend/dist" the index page
  // needs no look, and the usual folder costs two failed lookups.
  const bool dist = is_directory("dist");
  const bool frontend = !dist && is_directory("frontend/dist");
  if (!dist && !frontend) return fs::path();
  unsigned type = 0;
  std::uint64_t size = 0;
  if (auto index = open_inside("index.html", O_PATH); index && describe(index.get(), &type, &size) && type == S_IFREG) {
    return fs::path();
  }
  if (dist) return fs::path("dist");
  return std::nullopt;
}

fs::path ProjectTree::serve_root() const {
  if (auto root = serve_root_unlisted()) return *root;
  {
    for (const auto& name : list("frontend/dist")) {
      const fs::path browser = fs::path("frontend/dist") / name / "browser";
      if (is_directory(browser)) return browser;
    }
  }
  return {};
}

std::vector<fs::path> ProjectTree::index_candidates() const {
  std::vector<fs::path> candidates = {"index.html", "dist/index.html"};
  if (is_directory("frontend/dist")) {
    for (const auto& name : list("frontend/dist")) {
      candidates.push_back(fs::path("frontend/dist") / name / "browser" / "index.html");
    }
  }
  return candidates;
}

std::optional<OpenedFile> ProjectTree::index_page() const {
  for (const auto& candidate : index_candidates()) {
    auto file = open_file(candidate);
    if (!file || file->size > kIndexPageCap) continue;
    const auto length = valid_utf8_length(file->fd.get(), kIndexPageCap);
    if (!length) continue;
    file->size = *length;
    return file;
  }
  return std::nullopt;
}

namespace {

// The answer for `target`, or none where it takes the index page (or, unless `list`, a listing).
std::optional<RequestAnswer> answer_without_index(const ProjectTree& tree, std::string_view target, bool list) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path == "/") return std::nullopt;
  std::size_t skip = 0;
  while (skip < path.size() && path[skip] == '/') ++skip;
  const std::string_view rest = path.substr(skip);
  if (has_parent_segment(rest)) return std::nullopt;
  const auto root = list ? std::optional<fs::path>(tree.serve_root()) : tree.serve_root_unlisted();
  if (!root) return std::nullopt;
  ProjectTree::FileState why{};
  auto file = tree.open_file(*root / fs::path(rest), &why);
  if (file) {
    const auto extension = path_extension(rest);
    return RequestAnswer{RequestAnswer::Kind::File, std::move(*file), mime_type_for_extension(extension ? *extension : "")};
  }
  if (why == ProjectTree::FileState::Unreadable) return RequestAnswer{};
  return std::nullopt;
}

}  // namespace

RequestAnswer answer_request(const std::optional<ProjectTree>& tree, std::string_view target) {
  constexpr std::string_view kHtml = "text/html; charset=utf-8";
  if (!tree) return {};
  // So that the workers may open the folder's files themselves from the next request on.
  tree->learn_mount();
  if (auto answer = answer_without_index(*tree, target, true)) return std::move(*answer);
  auto page = tree->index_page();
  if (!page) return {};
  return {RequestAnswer::Kind::File, std::move(*page), kHtml};
}

std::optional<RequestAnswer> quick_answer(const std::optional<ProjectTree>& tree, std::string_view target) {
  if (!tree) return RequestAnswer{};
  auto answer = answer_without_index(*tree, target, false);
  if (tree->would_wait()) return std::nullopt;
  return answer;
}

namespace {

FileDescriptor open_folder_by_path(const fs::path& project_dir) {
  return FileDescriptor(::open(project_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

fs::path resolve_serve_root(const fs::path& project_dir) {
  const FileDescriptor folder = open_folder_by_path(project_dir);
  auto tree = ProjectTree::over(folder.get());
  if (!tree) return project_dir;
  const auto root = tree->serve_root();
  return root.empty() ? project_dir : project_dir / root;
}

std::optional<std::string> resolve_index_html(const fs::path& project_dir) {
  const FileDescriptor folder = open_folder_by_path(project_dir);
  auto tree = ProjectTree::over(folder.get());
  if (!tree) return std::nullopt;
  auto page = tree->index_page();
  if (!page) return std::nullopt;
  std::string text(page->size, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(page->fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace velk::tunnel
