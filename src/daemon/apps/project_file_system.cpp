#include "daemon/apps/project_file_system.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "daemon/apps/application_folders.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/handoff_threads.h"

namespace velk::daemon::apps {

foundation::Status project_file_system_answers(const std::optional<std::string>& project_path,
                                               const std::optional<std::string>& project_slug,
                                               std::string_view fallback, std::chrono::milliseconds limit) {
  // One look at a time: a look still held means the file system still does not answer.
  static auto* looks = new foundation::HandoffThreads(1, "velk-fs-look");
  const auto now = foundation::WaitClock::now();
  auto look = looks->start_by(now, [project_path, project_slug, fallback = std::string(fallback)] {
    auto project = locate_project_folder(project_path, project_slug, fallback);
    if (!project) return;
    auto parent = open_project_parent(*project, false);
    if (!parent) return;
    // O_PATH enters a file system mounted at the name without asking its server anything.
    foundation::FileDescriptor entry(
        ::openat(parent->get(), project->relative.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  });
  if (look && look->wait_until(now + limit)) return {};
  const auto projects = application_agent_home() / ".velk_data" / "Projects";
  return foundation::fail_message(fmt::format("the file system at {} did not answer within {} s", projects.string(),
                                              std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

}  // namespace velk::daemon::apps
