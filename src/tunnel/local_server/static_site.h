#pragma once
// What the local app server answers from a project folder: the serve root, the index page, the
// file behind a request path and its content type. The folder is a descriptor opened for the one
// request; everything is opened relative to it by a walk that the kernel keeps below it, so a
// link can neither lead out of the folder nor be swapped in between a check and a read. A link
// that leaves by an absolute path and comes back in is followed, its real path checked on the
// opened descriptor. Listing a folder and checking a large index candidate are work of unbounded
// size: they run on the runtime's blocking threads, never on a worker.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/descriptor_paths.h"

namespace velk::tunnel {

// The built-in page of a project without an index page (667 bytes).
std::string_view placeholder_page();

// An index candidate larger than this counts as unreadable: a page is far smaller, and checking a
// candidate reads it whole.
inline constexpr std::uint64_t kIndexPageCap = 16 * 1024 * 1024;
// The largest index candidate a worker checks itself (about a millisecond's work); a larger one
// is checked on a blocking thread.
inline constexpr std::uint64_t kWorkerPageCheck = 1024 * 1024;

// The Content-Type for a file-name extension, compared case-insensitively; "application/octet-stream"
// for any other.
std::string_view mime_type_for_extension(std::string_view extension);
// The extension of the final component of a request path: after its last dot, none for ".env".
std::optional<std::string> path_extension(std::string_view path);

// A regular file opened for reading, with its size when it was opened.
struct OpenedFile {
  daemon::foundation::FileDescriptor fd;
  std::uint64_t size = 0;
  // Whether its mount keeps its files in memory (tmpfs, ramfs), whose reads never wait for a
  // device: known where a worker opened it, else once a read that does not wait was refused.
  mutable std::optional<bool> in_memory;
};

// Up to `size` bytes of `file` at `offset` as a worker may read them: what the page cache holds,
// or all of it where the file's mount is known to keep its files in memory (asked once the kernel
// refuses the first kind of read, as on tmpfs on Linux 6, unless known already). -1 with EAGAIN
// where the read is a blocking thread's: it would wait, or the kernel refuses to read without
// waiting and the mount is not known to be in memory. Otherwise as read_at.
ssize_t read_on_worker(const OpenedFile& file, void* into, std::size_t size, std::uint64_t offset);

// One request's view of a project folder. On a worker it looks names up only in the kernel's
// caches (LookupMode::CachedOnly), enters no other mount, opens files only where the folder's
// mount is known to open them without asking a peer, asks no server for a file's size, reads only
// what the page cache holds and lists no folder: a step that would wait fails at once and marks
// the tree `would_wait`, and the request is answered again on a blocking thread, where every step
// may wait.
// What one request's tree found out on a worker before a step would have waited, taken over by
// the blocking thread's tree over the same folder descriptor so that no step is taken twice.
struct TreeFindings {
  std::optional<std::filesystem::path> serve_root;
  bool opens_without_waiting = false;  // the folder's mount is known to open files without waiting
};

// The calls the project trees of the calling thread made so far: opens below a folder (each a
// walk of names) and statx calls. Tests count them to see that no step is taken twice.
struct TreeCalls {
  std::uint64_t opens = 0;
  std::uint64_t statx = 0;
};
TreeCalls tree_calls_on_this_thread();

class ProjectTree {
 public:
  // The folder held open as `root_fd` (borrowed; O_PATH is enough). Nothing without a descriptor.
  static std::optional<ProjectTree> over(int root_fd,
                                         daemon::foundation::LookupMode mode = daemon::foundation::LookupMode::Any);

  // True once a step failed only because it would have waited; what followed may be wrong.
  bool would_wait() const { return would_wait_; }
  // The errno of the first step that failed for another reason than a name that is not there
  // (ENOENT, or ENOTDIR where a parent is a file), a link that leaves the folder, or a wait; 0
  // while there is none. Where it is set, what the steps found may be wrong: nothing is absent.
  int failure() const { return failure_; }
  // The path, relative to the folder, of the step that failed so.
  const std::filesystem::path& failure_at() const { return failure_at_; }
  // What this tree found out that holds for the folder whatever waited later.
  TreeFindings findings() const;
  // Takes over what a tree over the same folder descriptor found out.
  void take_over(const TreeFindings& found);
  // Notes whether the folder's mount opens files without asking a peer (a disk or memory file
  // system, not FUSE or NFS), so that a worker may open files there: a blocking thread's step.
  void learn_mount() const;

  bool is_directory(const std::filesystem::path& relative) const;
  // Regular files only; a link is followed when its target stays inside. None where there is no
  // such file, or where a step failed (failure()).
  std::optional<OpenedFile> open_file(const std::filesystem::path& relative) const;
  // The names in a folder, in the order the system lists them; none when it cannot be opened.
  std::vector<std::string> list(const std::filesystem::path& relative) const;

  // The serve root relative to the project folder ("" for the folder itself), looked for once.
  std::filesystem::path serve_root() const;
  // The first index candidate that is whole, valid UTF-8 and at most kIndexPageCap bytes, opened.
  // Where `start` is given, the page's start is left there (`start_read` its bytes), read while
  // it was checked.
  std::optional<OpenedFile> index_page(std::span<char> start = {}, std::size_t* start_read = nullptr) const;

 private:
  ProjectTree(int root, daemon::foundation::LookupMode mode) : root_(root), mode_(mode) {}
  // `relative` opened with `flags` where it lies inside; none (errno set) elsewhere.
  daemon::foundation::FileDescriptor open_inside(const std::filesystem::path& relative, int flags) const;
  // True where the folder's mount is known to open files without waiting.
  bool opens_without_waiting() const;
  // The file type (S_IFMT bits) and size of `fd`, opened at `relative`; false when it cannot be
  // told, the failure noted, or where telling it would wait.
  bool describe(int fd, const std::filesystem::path& relative, unsigned* type, std::uint64_t* size) const;
  // Notes `error`, the errno of a step at `relative`, unless it says only that nothing is there.
  void note_failure(int error, const std::filesystem::path& relative) const;
  // The index candidate `relative` opened where it is a page, its size the bytes checked.
  std::optional<OpenedFile> page_at(const std::filesystem::path& relative, std::span<char> start,
                                    std::size_t* start_read) const;
  // The folder's real path as the kernel reports it, read on first need; none when unreadable.
  const std::filesystem::path* real_root() const;
  std::filesystem::path find_serve_root() const;

  int root_;
  daemon::foundation::LookupMode mode_;
  mutable bool would_wait_ = false;
  mutable int failure_ = 0;
  mutable std::filesystem::path failure_at_;
  mutable std::optional<bool> local_mount_;
  mutable bool memory_mount_ = false;  // known with local_mount_ on a worker
  mutable std::optional<std::filesystem::path> real_root_;
  mutable std::optional<std::filesystem::path> serve_root_;  // found without a step that would wait
};

// True when a request path has a ".." segment; such a path is never looked up.
bool has_parent_segment(std::string_view path);

// What a GET of the request target `target` (as received, query and all) is answered with: a file
// of the serve root with its content type, the project's index page (a missing path), the
// built-in placeholder page (no index page), or the failure of a step that could not tell
// whether a file is there or could not read it: answered with the placeholder too, and logged,
// never with the index page, as nothing is known to be absent.
struct RequestAnswer {
  enum class Kind { File, Placeholder, Failure };
  Kind kind = Kind::Placeholder;
  OpenedFile file;                // File only
  std::string_view content_type;  // File only
  std::size_t start_read = 0;     // bytes of the file's start already in the buffer given
  int error = 0;                  // Failure only: the errno
  std::filesystem::path failed_at;  // Failure only: the step's path, relative to the folder
};
// The answer where the project folder could not be opened, `error` the errno: the placeholder
// where it is not there (or leads through a link), the failure otherwise.
RequestAnswer answer_without_folder(int error);
// For a blocking thread; it learns the folder's mount for the workers on the way. `found`: what a
// worker's tree over the same folder descriptor found out for this request. An index page's start
// is left in `start` where one is given.
RequestAnswer answer_request(std::optional<ProjectTree> tree, std::string_view target, const TreeFindings& found = {},
                             std::span<char> start = {});
// The same from a worker's tree (LookupMode::CachedOnly), "/" and the index page included; none
// where a step would have waited, and answer_request on a blocking thread must answer, given what
// this one found out (`found`).
std::optional<RequestAnswer> quick_answer(const std::optional<ProjectTree>& tree, std::string_view target,
                                          TreeFindings* found = nullptr, std::span<char> start = {});

// The folder files are served from; the project folder itself when nothing else holds. These two
// open the folder by its path for the one call.
std::filesystem::path resolve_serve_root(const std::filesystem::path& project_dir);
// The text of the project's index page, or nothing.
std::optional<std::string> resolve_index_html(const std::filesystem::path& project_dir);

}  // namespace velk::tunnel
