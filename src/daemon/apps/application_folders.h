#pragma once
// Where application folders live: the agent home, the application root below it, the projects
// folder with one folder per application, and the test that keeps every project folder a job
// works on strictly inside the projects folder. The agent's account owns everything below its
// home and may swap any folder there for a link at any moment, so below the home every folder is
// opened through its parent's descriptor, one component at a time, never through a link; what a
// job checks is what it then uses.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/file_descriptor.h"

namespace velk::daemon::apps {

// "ONDREL_HOME" when set (an empty value included: the working folder), else the gateway's
// default agent home.
std::filesystem::path application_agent_home();

// The application root, opened: the agent home as named (it is trusted, it comes from the settings
// or "ONDREL_HOME"), then ".velk_data" and its "Projects" below it, neither through a link.
struct ApplicationRoot {
  foundation::FileDescriptor home;
  foundation::FileDescriptor root;      // ".velk_data"
  foundation::FileDescriptor projects;  // ".velk_data/Projects"
  std::filesystem::path home_path;      // as named; empty for the working folder

  std::filesystem::path path() const { return home_path / ".velk_data"; }
  std::filesystem::path projects_path() const { return path() / "Projects"; }
};

// Creates the agent home with its missing parents, then ".velk_data", "Projects" and "Sessions"
// (default permissions), and opens the root. A link at ".velk_data", "Projects" or "Sessions" is
// refused ("refusing to follow the symbolic link at {path}") before anything is made through it;
// other failures are the `Io` error naming the path.
foundation::Result<ApplicationRoot> open_application_root();

// The path of the root that open_application_root opened.
foundation::Result<std::filesystem::path> resolve_application_velk_root();

// The project folder a job names: a given project path (absolute as it stands, relative joined
// to the agent home), else the projects folder joined with the normalised slug, else
// "application job payload missing projectSlug or projectPath". Not made canonical.
foundation::Result<std::filesystem::path> resolve_application_project_dir(const std::optional<std::string>& project_path,
                                                                          const std::optional<std::string>& project_slug,
                                                                          std::string_view fallback);

// Trimmed, ASCII letters lower-cased, every other character one "-", runs of "-" collapsed and
// stripped at both ends; the fallback unchanged when nothing is left.
std::string normalize_application_project_slug(std::string_view value, std::string_view fallback);

// A project folder, located below the opened projects folder.
struct ProjectFolder {
  ApplicationRoot tree;
  std::filesystem::path joined;    // as the job names it, for summaries
  std::filesystem::path relative;  // below "Projects": at least one name, no "." or ".."

  // The projects folder's path joined with `relative`: what failures name.
  std::filesystem::path path() const { return tree.projects_path() / relative; }
};

// resolve_application_project_dir, an empty "projectPath" refused first; the folder must then lie
// strictly inside "Projects" by its text, taken below the agent home as named or as its real path
// (".." parts taken by the text: the walk that follows crosses no link), else "application
// project directory {project_dir} is outside {projects folder}".
foundation::Result<ProjectFolder> locate_project_folder(const std::optional<std::string>& project_path,
                                                        const std::optional<std::string>& project_slug,
                                                        std::string_view fallback);

// The folder holding the project folder, walked down from "Projects" (missing folders made when
// `create`).
std::expected<foundation::FileDescriptor, foundation::FolderWalkFailure> open_project_parent(
    const ProjectFolder& folder, bool create);

// The project folder itself in its opened parent, never a link: made first when `create`
// (then opened O_RDONLY | O_DIRECTORY), else opened with `flags` plus O_NOFOLLOW. A link there
// fails as a link even where O_PATH would have opened it.
std::expected<foundation::FileDescriptor, foundation::FolderWalkFailure> open_project_entry(
    int parent_fd, const ProjectFolder& folder, int flags, bool create);

// The project folder found afresh, O_PATH, as its server needs it on every request: the agent
// home by the path `home_path` (trusted; empty for the working folder), then ".velk_data",
// "Projects" and `relative` below it, never through a link. The whole path is opened in one call
// that crosses no link; only where that meets one is the home walked from "/" as
// open_application_root walks it (a link followed only where root alone can have put it) and the
// rest opened below it, through no link. An invalid descriptor when any step is missing or
// refused, `error` its errno. Nothing is made. In `CachedOnly` (a thread that must not wait on a file system) a step
// the kernel's caches do not hold, or the careful walk, gives `would_wait`.
foundation::FolderOpening reopen_project_folder(const std::filesystem::path& home_path,
                                                const std::filesystem::path& relative,
                                                foundation::LookupMode mode = foundation::LookupMode::Any);

}  // namespace velk::daemon::apps
