#include "daemon/apps/application_folders.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/apps/slug_characters.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::apps {
namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::fail;
using foundation::fail_message;
using foundation::FileDescriptor;
using foundation::FolderWalkFailure;
using foundation::Result;

namespace {

// The agent's home, named by a trusted setting, opened from "/" one folder at a time: the home and
// the folders above it may belong to the agent account, so a link is followed only where root
// alone can have put it. An empty home is the working folder, and nothing is made above it.
std::expected<FileDescriptor, FolderWalkFailure> open_agent_home(const fs::path& home_path, bool create) {
  if (home_path.empty()) {
    FileDescriptor here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here) return std::unexpected(FolderWalkFailure{errno, "."});
    return here;
  }
  return foundation::open_folder_refusing_planted_links(home_path, create);
}

// `path` absolute and normal, without a trailing separator.
fs::path normal_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec).lexically_normal();
  if (ec) out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// What lies below `folder` on `path` (both absolute and normal), by components; none when `path`
// is not below it.
std::optional<fs::path> below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

}  // namespace

fs::path application_agent_home() {
  if (const char* home = std::getenv("ONDREL_HOME")) return fs::path(home);
  return foundation::system_path("/var/lib/velk-ondrel/setup/runtime/ondrel/data");
}

Result<ApplicationRoot> open_application_root() {
  ApplicationRoot tree;
  tree.home_path = application_agent_home();
  auto home = open_agent_home(tree.home_path, true);
  if (!home) return fail(home.error().to_error());
  tree.home = std::move(*home);
  auto root = foundation::walk_folders_below(tree.home.get(), tree.home_path, ".velk_data", true);
  if (!root) return fail(root.error().to_error());
  tree.root = std::move(*root);
  auto projects = foundation::walk_folders_below(tree.root.get(), tree.path(), "Projects", true);
  if (!projects) return fail(projects.error().to_error());
  tree.projects = std::move(*projects);
  auto sessions = foundation::walk_folders_below(tree.root.get(), tree.path(), "Sessions", true);
  if (!sessions) return fail(sessions.error().to_error());
  return tree;
}

Result<fs::path> resolve_application_velk_root() { return VELK_TRY(open_application_root()).path(); }

std::string normalize_application_project_slug(std::string_view value, std::string_view fallback) {
  std::string lowered(foundation::trim_whitespace(value));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string mapped = map_slug_characters(lowered);
  std::string slug;
  std::size_t start = 0;
  while (start <= mapped.size()) {
    std::size_t end = mapped.find('-', start);
    if (end == std::string::npos) end = mapped.size();
    if (end > start) {
      if (!slug.empty()) slug.push_back('-');
      slug.append(mapped, start, end - start);
    }
    start = end + 1;
  }
  return slug.empty() ? std::string(fallback) : slug;
}

Result<fs::path> resolve_application_project_dir(const std::optional<std::string>& project_path,
                                                 const std::optional<std::string>& project_slug,
                                                 std::string_view fallback) {
  const fs::path root = VELK_TRY(resolve_application_velk_root());
  // The root is always the home joined with ".velk_data"; an empty home is the working folder.
  const fs::path home = root.parent_path();
  if (project_path) {
    const fs::path given(*project_path);
    return given.is_absolute() ? given : home / given;
  }
  if (project_slug) return root / "Projects" / normalize_application_project_slug(*project_slug, fallback);
  return fail_message("application job payload missing projectSlug or projectPath");
}

Result<ProjectFolder> locate_project_folder(const std::optional<std::string>& project_path,
                                            const std::optional<std::string>& project_slug,
                                            std::string_view fallback) {
  if (project_path && project_path->empty()) return fail_message("application job payload has an empty projectPath");
  ProjectFolder folder;
  folder.joined = VELK_TRY(resolve_application_project_dir(project_path, project_slug, fallback));
  folder.tree = VELK_TRY(open_application_root());
  const fs::path wanted = normal_absolute(folder.joined);
  const fs::path inside = fs::path(".velk_data") / "Projects";
  std::optional<fs::path> rest = below(wanted, normal_absolute(folder.tree.home_path) / inside);
  if (!rest) {
    // The cloud may name the folder by the home's real path.
    if (auto real_home = foundation::descriptor_real_path(folder.tree.home.get())) {
      rest = below(wanted, *real_home / inside);
    }
  }
  if (!rest || rest->empty()) {
    return fail_message(fmt::format("application project directory {} is outside {}", folder.joined.string(),
                                    folder.tree.projects_path().string()));
  }
  folder.relative = std::move(*rest);
  return folder;
}

std::expected<FileDescriptor, FolderWalkFailure> open_project_parent(const ProjectFolder& folder, bool create) {
  return foundation::walk_folders_below(folder.tree.projects.get(), folder.tree.projects_path(),
                                        folder.relative.parent_path(), create);
}

namespace {

// The entry `name` of `parent_fd`, never a link (see open_project_entry); `shown` names it in failures.
std::expected<FileDescriptor, FolderWalkFailure> open_folder_entry(int parent_fd, const std::string& name, int flags,
                                                                   bool create, const fs::path& shown) {
  auto opened = create ? foundation::make_folder_below(parent_fd, name.c_str(), O_RDONLY)
                       : foundation::open_name_below(parent_fd, name.c_str(), flags);
  if (!opened) {
    const int error = opened.error().error_number();
    const bool link = error == ELOOP || (error == ENOTDIR && foundation::is_link_below(parent_fd, name.c_str()));
    return std::unexpected(FolderWalkFailure{link ? ELOOP : error, shown, link});
  }
  // Only O_PATH with O_NOFOLLOW opens a link itself, and never with O_DIRECTORY. A link is told by
  // reading it rather than by fstat: a folder with a file system mounted on it is then asked
  // nothing, where its server may hold a look at its root.
  if (create || (flags & O_DIRECTORY) != 0 || (flags & O_PATH) == 0) return std::move(*opened);
  char first = 0;
  if (::readlinkat(opened->get(), "", &first, 1) >= 0) return std::unexpected(FolderWalkFailure{ELOOP, shown, true});
  return std::move(*opened);
}

}  // namespace

std::expected<FileDescriptor, FolderWalkFailure> open_project_entry(int parent_fd, const ProjectFolder& folder,
                                                                    int flags, bool create) {
  return open_folder_entry(parent_fd, folder.relative.filename().string(), flags, create, folder.path());
}

foundation::FolderOpening reopen_project_folder(const fs::path& home_path, const fs::path& relative,
                                                foundation::LookupMode mode) {
  foundation::FolderOpening out;
  out.error = ENOENT;  // a path that leaves the projects' folder names none of them
  if (relative.empty() || relative.is_absolute()) return out;
  for (const auto& part : relative) {
    if (part == "..") return out;
  }
  const fs::path below = fs::path(".velk_data") / "Projects" / relative;
  constexpr int kFlags = O_PATH | O_DIRECTORY;
  // A relative home is taken from the working folder, as the careful walk takes it.
  const fs::path whole = home_path.empty() ? below : home_path / below;
  out = foundation::open_folder_resolved(AT_FDCWD, whole.c_str(), RESOLVE_NO_SYMLINKS, mode);
  if (out.fd || mode == foundation::LookupMode::CachedOnly) return out;
  if (errno != ELOOP && !foundation::openat2_refused_here(errno)) return out;
  // A link on the way (or a kernel without openat2): the home may lie behind a link that root put
  // there; below it none is taken.
  const auto home_fd = open_agent_home(home_path, false);
  if (!home_fd) {
    out.error = home_fd.error().error;
    return out;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    // EAGAIN: a rename elsewhere raced the walk below the home; it is safe to walk again.
    out.fd = foundation::open_resolved(home_fd->get(), below.c_str(), kFlags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (out.fd || errno != EAGAIN) break;
  }
  if (!out.fd) out.error = errno;
  if (out.fd || !foundation::openat2_refused_here(errno)) return out;
  auto parent = foundation::walk_folders_below(home_fd->get(), home_path.empty() ? fs::path(".") : home_path,
                                               below.parent_path(), false);
  if (!parent) {
    out.error = parent.error().error;
    return out;
  }
  auto folder = open_folder_entry(parent->get(), relative.filename().string(), kFlags, false, {});
  if (!folder) {
    out.error = folder.error().error;
    return out;
  }
  out.fd = std::move(*folder);
  return out;
}

}  // namespace velk::daemon::apps
