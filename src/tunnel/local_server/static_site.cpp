// A project folder as one request sees it: files opened below it by a walk the kernel keeps
// inside, and a request's answer. Where its pages are found (the serve root and the index page)
// is index_search.cpp's.
#include "tunnel/local_server/static_site.h"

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
#include "daemon/foundation/kernel_calls.h"
#include "daemon/foundation/placeholder_page.h"
#include "daemon/foundation/text.h"
#include "tunnel/local_server/mount_verdicts.h"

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
// `also`: more RESOLVE_ flags for the walk.
FileDescriptor open_beneath(int dir_fd, const char* name, int flags, LookupMode mode, std::uint64_t also = 0) {
  for (int attempt = 0;; ++attempt) {
    // Where nothing may wait, no other mount is entered: its open may ask a server.
    const std::uint64_t resolve =
        RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (mode == LookupMode::CachedOnly ? RESOLVE_NO_XDEV : 0) | also;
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

// Whether a step's errno says only that nothing is there to serve: no such name (ENOENT, or
// ENOTDIR where a parent is a file; ENAMETOOLONG for a name no folder can hold), or a link that
// leaves the folder or loops. Any other failure leaves it unknown whether a file is there.
bool nothing_there(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == EXDEV || error == ELOOP;
}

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
  if (!local_mount_) {
    const auto kind = MountVerdicts::shared().kind(root_);
    local_mount_ = kind && *kind != MountVerdicts::Kind::MayWait;
    memory_mount_ = kind == MountVerdicts::Kind::Memory;
  }
  return *local_mount_;
}

void ProjectTree::learn_mount() const { MountVerdicts::shared().learn(root_); }

TreeFindings ProjectTree::findings() const { return {serve_root_, local_mount_.value_or(false)}; }

void ProjectTree::take_over(const TreeFindings& found) {
  if (found.serve_root) serve_root_ = found.serve_root;
  if (found.opens_without_waiting) local_mount_ = true;
}

void ProjectTree::note_failure(int error, const fs::path& relative) const {
  if (nothing_there(error) || failure_ != 0) return;
  failure_ = error;
  failure_at_ = relative;
}

bool ProjectTree::describe(int fd, const fs::path& relative, unsigned* type, std::uint64_t* size) const {
  using daemon::foundation::StatFallback;
  // Where nothing may wait, what the kernel holds is enough: a file system's server is not asked.
  const bool worker = mode_ == LookupMode::CachedOnly;
  const int sync = worker ? AT_STATX_DONT_SYNC : AT_STATX_SYNC_AS_STAT;
  constexpr unsigned kMask = STATX_TYPE | STATX_SIZE;
  struct statx st {};
  ++t_calls.statx;
  int error = daemon::foundation::stat_descriptor(fd, sync, kMask, st, worker ? StatFallback::None : StatFallback::Fstat);
  if (error == ENOSYS && worker) {
    // statx refused: fstat in its stead may ask a file system's server, so on a worker only
    // where the folder's mount opens files without that.
    if (!opens_without_waiting()) {
      would_wait_ = true;
      return false;
    }
    error = daemon::foundation::stat_descriptor(fd, sync, kMask, st, StatFallback::Fstat);
  }
  if (error != 0) {
    note_failure(error, relative);
    return false;
  }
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
  // A memory file system keeps no note of a name that is not there (tmpfs), so the caches alone
  // cannot tell it missing; its lookups never wait for a device: walked as they are, on its mount.
  if (mode_ == LookupMode::CachedOnly && errno == EAGAIN) {
    const bool memory = opens_without_waiting() && memory_mount_;
    errno = EAGAIN;
    if (memory) fd = open_beneath(root_, name, flags, LookupMode::Any, RESOLVE_NO_XDEV);
    if (fd) return fd;
  }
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
  if (!path_fd) return path_fd;
  const fs::path* root = real_root();
  auto real = root ? daemon::foundation::descriptor_real_path(path_fd.get()) : fs::path();
  if (!root || !real) {
    errno = root ? real.error().error_number() : EIO;
    if (errno == 0 || errno == ENOENT) errno = EIO;  // the descriptor is there: its path must be
    return {};
  }
  if (!inside(*real, *root)) {
    errno = EXDEV;
    return {};
  }
  if ((flags & O_PATH) != 0) return path_fd;
  ++t_calls.opens;
  const std::string proc = "/proc/self/fd/" + std::to_string(path_fd.get());
  return FileDescriptor(::open(proc.c_str(), flags | O_CLOEXEC));
}

bool ProjectTree::is_directory(const fs::path& relative) const {
  FileDescriptor fd = open_inside(relative, O_PATH | O_DIRECTORY);
  if (!fd && !would_wait_) note_failure(errno, relative);
  return static_cast<bool>(fd);
}

std::optional<OpenedFile> ProjectTree::open_file(const fs::path& relative) const {
  if (mode_ == LookupMode::CachedOnly && !opens_without_waiting()) {
    would_wait_ = true;
    return std::nullopt;
  }
  // Opened for reading at once, without blocking on a FIFO, and kept only when regular.
  FileDescriptor fd = open_inside(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  unsigned type = 0;
  std::uint64_t size = 0;
  if (!fd) {
    const int error = errno;
    if (would_wait_ || nothing_there(error)) return std::nullopt;
    // Something that reading cannot open: a failure where it is a regular file (its mode, no
    // descriptors left), nothing to serve where it is not (a socket).
    const FileDescriptor path_fd = open_inside(relative, O_PATH);
    if (!path_fd) {
      if (!would_wait_) note_failure(errno, relative);
    } else if (describe(path_fd.get(), relative, &type, &size) && type == S_IFREG) {
      note_failure(error, relative);
    }
    return std::nullopt;
  }
  if (!describe(fd.get(), relative, &type, &size) || type != S_IFREG) return std::nullopt;
  // A worker enters no other mount than the folder's.
  if (mode_ == LookupMode::CachedOnly) return OpenedFile{std::move(fd), size, memory_mount_};
  return OpenedFile{std::move(fd), size};
}

ssize_t read_on_worker(const OpenedFile& file, void* into, std::size_t size, std::uint64_t offset) {
  using daemon::foundation::ReadWait;
  if (!file.in_memory.value_or(false)) {
    const ssize_t n = daemon::foundation::read_at(file.fd.get(), into, size, offset, ReadWait::No);
    if (n >= 0 || errno != EOPNOTSUPP) return n;
    // The descriptor holds its mount: what is learned of it holds for the file's life.
    if (!file.in_memory) file.in_memory = MountVerdicts::shared().kind(file.fd.get()) == MountVerdicts::Kind::Memory;
    if (!*file.in_memory) {
      errno = EAGAIN;
      return -1;
    }
  }
  return daemon::foundation::read_at(file.fd.get(), into, size, offset, ReadWait::Yes);
}

std::vector<std::string> ProjectTree::list(const fs::path& relative) const {
  std::vector<std::string> names;
  // A listing is work of unbounded size, and reading a folder may wait for the disk.
  if (mode_ == LookupMode::CachedOnly) {
    would_wait_ = true;
    return names;
  }
  FileDescriptor fd = open_inside(relative, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    note_failure(errno, relative);
    return names;
  }
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) {
    note_failure(errno, relative);
    return names;
  }
  (void)fd.release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // A listing cut short would pass over a folder that is there.
  if (errno != 0) note_failure(errno, relative);
  ::closedir(dir);
  return names;
}

namespace {

// The placeholder, or the failure of a step that failed with `error` at `at`: then no file is
// known to be absent.
RequestAnswer placeholder_unless_failed(int error, const fs::path& at) {
  RequestAnswer answer;
  if (error != 0 && !nothing_there(error)) {
    answer.kind = RequestAnswer::Kind::Failure;
    answer.error = error;
    answer.failed_at = at;
  }
  return answer;
}

RequestAnswer without_file(const ProjectTree& tree) { return placeholder_unless_failed(tree.failure(), tree.failure_at()); }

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
    auto file = tree.open_file(tree.serve_root() / fs::path(rest));
    // A serve root that could not be told may have named another file.
    if (tree.would_wait() || tree.failure() != 0) return without_file(tree);
    if (file) {
      const auto extension = path_extension(rest);
      return {RequestAnswer::Kind::File, std::move(*file), mime_type_for_extension(extension ? *extension : "")};
    }
  }
  std::size_t start_read = 0;
  auto page = tree.index_page(start, &start_read);
  if (!page || tree.failure() != 0) return without_file(tree);
  return {RequestAnswer::Kind::File, std::move(*page), kHtml, start_read};
}

}  // namespace

RequestAnswer answer_without_folder(int error) { return placeholder_unless_failed(error, {}); }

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
