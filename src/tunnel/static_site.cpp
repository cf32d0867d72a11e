#include "tunnel/static_site.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "common/file_reader.h"
#include "common/utf8.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/placeholder_page.h"
#include "daemon/foundation/text.h"
#include "tunnel/mount_verdicts.h"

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

// Why a file's text was not taken.
enum class TextCheck { Valid, Invalid, WouldWait };

// Reads the file's first `size` bytes in chunks and checks they are valid UTF-8, holding no more
// than one chunk besides `keep`; `length` gets the number of bytes checked (fewer where the file
// shrank). The first chunk is read into `keep` where one is given, `kept` its bytes, so that the
// page need not be read again to be sent. Unless it may `block`, only what the page cache holds
// is read.
TextCheck check_utf8(int fd, std::uint64_t size, bool block, std::span<char> keep, std::uint64_t* length,
                     std::size_t* kept) {
  std::array<char, kChunk + 4> buffer;
  std::size_t carried = 0;  // the start of a character cut by the chunk's end
  std::uint64_t total = 0;
  *kept = 0;
  while (total < size) {
    const bool first = total == 0 && !keep.empty();
    char* into = first ? keep.data() : buffer.data() + carried;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(first ? keep.size() : kChunk, size - total));
    iovec vector{into, want};
    const ssize_t n = ::preadv2(fd, &vector, 1, static_cast<off_t>(total), block ? 0 : RWF_NOWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return !block && errno == EAGAIN ? TextCheck::WouldWait : TextCheck::Invalid;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (first) *kept = static_cast<std::size_t>(n);
    const std::string_view bytes(first ? keep.data() : buffer.data(), (first ? 0 : carried) + static_cast<std::size_t>(n));
    const auto scan = common::scan_utf8_prefix(bytes);
    if (scan.whole != bytes.size() && !scan.cut) return TextCheck::Invalid;
    carried = bytes.size() - scan.whole;
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(scan.whole), bytes.end(), buffer.begin());
  }
  if (carried != 0) return TextCheck::Invalid;
  *length = total;
  return TextCheck::Valid;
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
  if (!local_mount_) local_mount_ = MountVerdicts::shared().opens_without_waiting(root_);
  return *local_mount_;
}

void ProjectTree::learn_mount() const { MountVerdicts::shared().learn(root_); }

TreeFindings ProjectTree::findings() const { return {serve_root_, local_mount_.value_or(false)}; }

void ProjectTree::take_over(const TreeFindings& found) {
  if (found.serve_root) serve_root_ = found.serve_root;
  if (found.opens_without_waiting) local_mount_ = true;
}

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
  // A listing is work of unbounded size, and reading a folder may wait for the disk.
  if (mode_ == LookupMode::CachedOnly) {
    would_wait_ = true;
    return names;
  }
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

fs::path ProjectTree::serve_root() const {
  if (serve_root_) return *serve_root_;
  auto root = find_serve_root();
  if (!would_wait_) serve_root_ = root;
  return root;
}

fs::path ProjectTree::find_serve_root() const {
  // The folder itself when it has an index page, else "dist", else a "browser" folder below
  // "frontend/dist", else the folder itself. So without "dist" and "frontend/dist" the index page
  // needs no look, and the usual folder costs two failed lookups.
  const bool dist = is_directory("dist");
  const bool frontend = !dist && is_directory("frontend/dist");
  if (!dist && !frontend) return {};
  unsigned type = 0;
  std::uint64_t size = 0;
  if (auto index = open_inside("index.html", O_PATH); index && describe(index.get(), &type, &size) && type == S_IFREG) {
    return {};
  }
  if (dist) return "dist";
  for (const auto& name : list("frontend/dist")) {
    const fs::path browser = fs::path("frontend/dist") / name / "browser";
    if (is_directory(browser)) return browser;
  }
  return {};
}

std::optional<OpenedFile> ProjectTree::page_at(const fs::path& candidate, std::span<char> start,
                                               std::size_t* start_read) const {
  auto file = open_file(candidate);
  if (!file || file->size > kIndexPageCap) return std::nullopt;
  // A worker checks a page no larger than this in one go; a larger one is a blocking thread's.
  if (mode_ == LookupMode::CachedOnly && file->size > kWorkerPageCheck) {
    would_wait_ = true;
    return std::nullopt;
  }
  std::uint64_t length = 0;
  std::size_t kept = 0;
  switch (check_utf8(file->fd.get(), file->size, mode_ != LookupMode::CachedOnly, start, &length, &kept)) {
    case TextCheck::Valid:
      file->size = length;
      if (start_read) *start_read = kept;
      return file;
    case TextCheck::WouldWait:
      would_wait_ = true;
      return std::nullopt;
    case TextCheck::Invalid:
      break;
  }
  return std::nullopt;
}

std::optional<OpenedFile> ProjectTree::index_page(std::span<char> start, std::size_t* start_read) const {
  // A candidate that would wait ends the search: a later one is the answer only if it is not.
  for (const char* candidate : {"index.html", "dist/index.html"}) {
    auto page = page_at(candidate, start, start_read);
    if (page || would_wait_) return page;
  }
  if (!is_directory("frontend/dist") || would_wait_) return std::nullopt;
  for (const auto& name : list("frontend/dist")) {
    auto page = page_at(fs::path("frontend/dist") / name / "browser" / "index.html", start, start_read);
    if (page || would_wait_) return page;
  }
  return std::nullopt;
}

namespace {

// The answer for `target` as `tree` finds it; after a step that would wait it may be wrong, which
// the tree tells.
RequestAnswer answer_from(const ProjectTree& tree, std::string_view target, std::span<char> start) {
  constexpr std::string_view kHtml = "text/html; charset=utf-8";
  const std::string_view path = target.substr(0, target.find('?'));
  std::size_t skip = 0;
  while (skip < path.size() && path[skip] == '/') ++skip;
  const std::string_view rest = path.substr(skip);
  // "/" and a path that climbs take the index page, as does a missing file.
  if (!rest.empty() && !has_parent_segment(rest)) {
    ProjectTree::FileState why{};
    auto file = tree.open_file(tree.serve_root() / fs::path(rest), &why);
    if (file) {
      const auto extension = path_extension(rest);
      return {RequestAnswer::Kind::File, std::move(*file), mime_type_for_extension(extension ? *extension : "")};
    }
    if (why == ProjectTree::FileState::Unreadable || tree.would_wait()) return {};
  }
  std::size_t start_read = 0;
  auto page = tree.index_page(start, &start_read);
  if (!page) return {};
  return {RequestAnswer::Kind::File, std::move(*page), kHtml, start_read};
}

}  // namespace

RequestAnswer answer_request(std::optional<ProjectTree> tree, std::string_view target, const TreeFindings& found,
                             std::span<char> start) {
  if (!tree) return {};
  tree->take_over(found);
  // So that the workers may open the folder's files themselves from the next request on.
  if (!found.opens_without_waiting) tree->learn_mount();
  return answer_from(*tree, target, start);
}

std::optional<RequestAnswer> quick_answer(const std::optional<ProjectTree>& tree, std::string_view target,
                                          TreeFindings* found, std::span<char> start) {
  if (!tree) return RequestAnswer{};
  auto answer = answer_from(*tree, target, start);
  if (!tree->would_wait()) return answer;
  if (found) *found = tree->findings();
  return std::nullopt;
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
