#include "daemon/apps/application_folders.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "daemon/apps/slug_characters.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::apps {
namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::fail;
using foundation::fail_message;
using foundation::Result;

namespace {

Result<void> create_folder_with_parents(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(foundation::naming_path(DaemonError::io(ec), path.string()));
  return {};
}

// `path` without trailing separators, so that its last component is the folder's own name.
fs::path without_trailing_separators(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

bool strictly_inside(const fs::path& path, const fs::path& folder) {
  const std::string prefix = folder.string() == "/" ? "/" : folder.string() + "/";
  const std::string text = path.string();
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

fs::path application_agent_home() {
  if (const char* home = std::getenv("ONDREL_HOME")) return fs::path(home);
  return foundation::system_path("/var/lib/velk-ondrel/setup/runtime/ondrel/data");
}

Result<fs::path> resolve_application_velk_root() {
  const fs::path home = application_agent_home();
  // An empty home puts the root at ".velk_data" in the working folder; there is nothing to create.
  if (!home.empty()) VELK_TRY(create_folder_with_parents(home));
  const fs::path root = home / ".velk_data";
  VELK_TRY(create_folder_with_parents(root / "Projects"));
  VELK_TRY(create_folder_with_parents(root / "Sessions"));
  return root;
}

Result<fs::path> resolve_application_projects_dir() { return VELK_TRY(resolve_application_velk_root()) / "Projects"; }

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
  if (!root.has_parent_path()) return fail_message("application velk root has no parent directory");
  const fs::path home = root.parent_path();
  if (project_path) {
    const fs::path given(*project_path);
    return given.is_absolute() ? given : home / given;
  }
  if (project_slug) return root / "Projects" / normalize_application_project_slug(*project_slug, fallback);
  return fail_message("application job payload missing projectSlug or projectPath");
}

namespace {

// The real path of `path`: the longest prefix that exists resolved by the file system, the rest
// (which does not exist and so holds no link) normalised by its text. A dangling link is followed
// to where it points, as the file system would when creating through it.
Result<fs::path> real_path_allowing_missing(const fs::path& path, int links_left = 40) {
  fs::path existing = fs::absolute(path);
  std::vector<fs::path> missing;
  std::error_code ec;
  while (true) {
    fs::path real = fs::canonical(existing, ec);
    if (ec == std::errc::no_such_file_or_directory && fs::is_symlink(fs::symlink_status(existing))) {
      if (--links_left <= 0) return fail(foundation::naming_path(DaemonError::io(ELOOP), path.string()));
      const fs::path target = fs::read_symlink(existing, ec);
      if (ec) return fail(foundation::naming_path(DaemonError::io(ec), path.string()));
      real = VELK_TRY(real_path_allowing_missing(existing.parent_path() / target, links_left));
    } else if (ec) {
      if (ec != std::errc::no_such_file_or_directory || !existing.has_relative_path()) {
        return fail(foundation::naming_path(DaemonError::io(ec), path.string()));
      }
      missing.push_back(existing.filename());
      existing = existing.parent_path();
      continue;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) real /= *it;
    return without_trailing_separators(real.lexically_normal());
  }
}

}  // namespace

Result<fs::path> contained_project_dir(const fs::path& project_dir, ProjectLinks links) {
  const fs::path projects = VELK_TRY(resolve_application_projects_dir());
  const fs::path real_projects = VELK_TRY(real_path_allowing_missing(projects));
  const fs::path folder = without_trailing_separators(project_dir);
  const fs::path name = folder.filename();
  fs::path real;
  if (links == ProjectLinks::KeepLastLink && !name.empty() && name != "." && name != ".." && folder.has_parent_path()) {
    const fs::path real_parent = VELK_TRY(real_path_allowing_missing(folder.parent_path()));
    if (real_parent == real_projects || strictly_inside(real_parent, real_projects)) real = real_parent / name;
  } else {
    real = VELK_TRY(real_path_allowing_missing(folder));
  }
  if (real.empty() || !strictly_inside(real, real_projects)) {
    return fail_message(fmt::format("application project directory {} is outside {}", project_dir.string(),
                                    projects.string()));
  }
  return real;
}

Result<ProjectDir> resolve_contained_project_dir(const std::optional<std::string>& project_path,
                                                 const std::optional<std::string>& project_slug,
                                                 std::string_view fallback, ProjectLinks links) {
  if (project_path && project_path->empty()) return fail_message("application job payload has an empty projectPath");
  ProjectDir dir;
  dir.joined = VELK_TRY(resolve_application_project_dir(project_path, project_slug, fallback));
  dir.real = VELK_TRY(contained_project_dir(dir.joined, links));
  return dir;
}

}  // namespace velk::daemon::apps
