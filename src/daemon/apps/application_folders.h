#pragma once
// Where application folders live: the agent home, the application root below it, the projects
// folder with one folder per application, and the test that keeps every project folder a job
// works on strictly inside the projects folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::apps {

// "ONDREL_HOME" when set (an empty value included), else the gateway's default agent home.
std::filesystem::path application_agent_home();

// The agent home joined with ".velk_data", after creating the agent home, "Projects" and
// "Sessions" (default permissions). The first failed creation is the `Io` error.
foundation::Result<std::filesystem::path> resolve_application_velk_root();

// The root's "Projects" folder (the root resolved, and so created, first).
foundation::Result<std::filesystem::path> resolve_application_projects_dir();

// The project folder a job names: a given project path (absolute as it stands, relative joined
// to the agent home), else the projects folder joined with the normalised slug, else
// "application job payload missing projectSlug or projectPath". Not made canonical; each job
// then checks it with contained_project_dir.
foundation::Result<std::filesystem::path> resolve_application_project_dir(const std::optional<std::string>& project_path,
                                                                          const std::optional<std::string>& project_slug,
                                                                          std::string_view fallback);

// Trimmed, ASCII letters lower-cased, every other character one "-", runs of "-" collapsed and
// stripped at both ends; the fallback unchanged when nothing is left.
std::string normalize_application_project_slug(std::string_view value, std::string_view fallback);

enum class ProjectLinks {
  ResolveAll,   // the folder's own link is followed too (create, write, serve)
  KeepLastLink  // links in the parents only; a link at the folder is the folder (delete)
};

// The real path of `project_dir` (links and ".." as the file system resolves them; a part that
// does not exist yet taken by its text), which must lie strictly inside the projects folder, else
// "application project directory {project_dir} is outside {projects folder}". With KeepLastLink
// the result is the real parent joined with the folder's own name.
foundation::Result<std::filesystem::path> contained_project_dir(const std::filesystem::path& project_dir,
                                                                ProjectLinks links);

// resolve_application_project_dir, an empty "projectPath" refused first, then
// contained_project_dir. Gives the path as joined (for summaries) and the checked real path.
struct ProjectDir {
  std::filesystem::path joined;
  std::filesystem::path real;
};
foundation::Result<ProjectDir> resolve_contained_project_dir(const std::optional<std::string>& project_path,
                                                             const std::optional<std::string>& project_slug,
                                                             std::string_view fallback, ProjectLinks links);

}  // namespace velk::daemon::apps
