#pragma once
// What the local app server answers from a project folder: the serve root, the index page, the
// file behind a request path and its content type. The folder is a descriptor opened for the one
// request; everything is opened relative to it, and every file opened has a real path inside the
// folder's real path, checked on the opened descriptor, so a link can neither lead out of the
// folder nor be swapped in between a check and a read. Reading the index candidates and listing a
// folder are work of unbounded size: they run on the runtime's blocking threads, never on a worker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/file_descriptor.h"

namespace velk::tunnel {

// The built-in page of a project without an index page (667 bytes).
std::string_view placeholder_page();

// An index candidate larger than this counts as unreadable: a page is far smaller, and checking a
// candidate reads it whole.
inline constexpr std::uint64_t kIndexPageCap = 16 * 1024 * 1024;

// The Content-Type for a file-name extension, compared case-insensitively; "application/octet-stream"
// for any other.
std::string_view mime_type_for_extension(std::string_view extension);
// The extension of the final component of a request path: after its last dot, none for ".env".
std::optional<std::string> path_extension(std::string_view path);

// A regular file opened for reading, with its size when it was opened.
struct OpenedFile {
  daemon::foundation::FileDescriptor fd;
  std::uint64_t size = 0;
};

// One request's view of a project folder.
class ProjectTree {
 public:
  // The folder held open as `root_fd` (borrowed; O_PATH is enough), taken at its real path as the
  // kernel reports it now. Nothing when there is no descriptor or its path cannot be read.
  static std::optional<ProjectTree> over(int root_fd);

  bool is_directory(const std::filesystem::path& relative) const;
  // Regular files only; a link is followed when its target stays inside.
  enum class FileState { Missing, Unreadable };
  std::optional<OpenedFile> open_file(const std::filesystem::path& relative, FileState* why = nullptr) const;
  // The names in a folder, in the order the system lists them; none when it cannot be opened.
  std::vector<std::string> list(const std::filesystem::path& relative) const;

  // The serve root relative to the project folder ("" for the folder itself).
  std::filesystem::path serve_root() const;
  // The same where it takes no listing of a folder; none where it does.
  std::optional<std::filesystem::path> serve_root_unlisted() const;
  // The first index candidate that is whole, valid UTF-8 and at most kIndexPageCap bytes, opened.
  std::optional<OpenedFile> index_page() const;

 private:
  ProjectTree(int root, std::filesystem::path real_root) : root_(root), real_root_(std::move(real_root)) {}
  daemon::foundation::FileDescriptor open_inside(const std::filesystem::path& relative, int flags) const;
  std::vector<std::filesystem::path> index_candidates() const;

  int root_;
  std::filesystem::path real_root_;
};

// True when a request path has a ".." segment; such a path is never looked up.
bool has_parent_segment(std::string_view path);

// What a GET of the request target `target` (as received, query and all) is answered with: a file
// of the serve root with its content type, the project's index page (a missing path), or the
// built-in placeholder page (no index page, or a file that cannot be read).
struct RequestAnswer {
  enum class Kind { File, Placeholder };
  Kind kind = Kind::Placeholder;
  OpenedFile file;                // File only
  std::string_view content_type;  // File only
};
RequestAnswer answer_request(const std::optional<ProjectTree>& tree, std::string_view target);
// The same where it takes only a few lookups (no index page, no listing of a folder): a file opened,
// or the placeholder page; none where answer_request is needed.
std::optional<RequestAnswer> quick_answer(const std::optional<ProjectTree>& tree, std::string_view target);

// The folder files are served from; the project folder itself when nothing else holds. These two
// open the folder by its path for the one call.
std::filesystem::path resolve_serve_root(const std::filesystem::path& project_dir);
// The text of the project's index page, or nothing.
std::optional<std::string> resolve_index_html(const std::filesystem::path& project_dir);

}  // namespace velk::tunnel
