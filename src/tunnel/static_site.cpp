// A project folder as one request sees it: files opened below it by a walk the kernel keeps
// inside, and a request's answer. Where its pages are found (the serve root and the index page)
// is index_search.cpp's.
#include "tunnel/static_site.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/placeholder_page.h"
#include "daemon/foundation/text.h"
#include "tunnel/mount_verdicts.h"

namespace velk::tunnel {

namespace fs = std::filesystem;
using daemon::foundation::FileDescriptor;
using daemon::foundation::LookupMode;

namespace {

thread_local TreeCalls t_calls;

bool inside(const fs::path& real, const fs::path& root) {
  const std::string& r = root.native();
  const std::string& p = real.native();
  if (p == r) return true;
  if (r == "/") return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Opens `name` below `dir_fd` where the kernel's own walk stays below it: a link is followed
// while it leads down, and any step above the folder ("..", an absolute link, a /proc link) fails
// with EXDEV or ELOOP. The walk itself is the containment check, so it takes no more calls.
FileDescriptor open_beneath(int dir_fd, const char* name, int flags, LookupMode mode) {
  for (int attempt = 0;; ++attempt) {
    // Where nothing may wait, no other mount is entered: its open may ask a server.
    const std::uint64_t resolve =
        RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (mode == LookupMode::CachedOnly ? RESOLVE_NO_XDEV : 0);
    ++t_calls.opens;
    FileDescriptor fd = daemon::foundation::open_resolved(dir_fd, name, flags, resolve, mode);
    if (fd) return fd;
    // EAGAIN: a rename or mount elsewhere raced the walk; it is safe to walk again. Where only
    // cached steps may be taken it means "would wait" instead.
    if (errno != EAGAIN || mode == LookupMode::CachedOnly || attempt >= 8) return {};
  }
}

// An open that failed only on a step above the folder: the target may still lie inside (an
// absolute link to the folder's own files), which the slower check by real path tells. Where
// openat2 is refused (any of its refusals) that check is the only one.
bool left_the_folder(int error) { return error == EXDEV || daemon::foundation::openat2_refused_here(error); }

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

TreeCalls tree_calls_on_this_thread() { return t_calls; }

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
  ++t_calls.statx;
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
  ++t_calls.opens;
  FileDescriptor path_fd(::openat(root_, name, O_PATH | O_CLOEXEC | (flags & O_DIRECTORY)));
  const fs::path* root = path_fd ? real_root() : nullptr;
  auto real = root ? daemon::foundation::descriptor_real_path(path_fd.get()) : fs::path();
  if (!root || !real || !inside(*real, *root)) {
    errno = EXDEV;
    return {};
  }
  if ((flags & O_PATH) != 0) return path_fd;
  ++t_calls.opens;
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

}  // namespace velk::tunnel
