#pragma once
// Whether the file system that holds the project folders answers, asked before an application job
// walks there: a file system whose server holds every lookup (a FUSE mounted over "Projects")
// then fails the job within a fixed time, naming it, rather than holding the job loop, and with it
// every job after it (updates, access, other applications), for as long as the server likes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::apps {

// How long a job waits for its first look at the project folder.
inline constexpr std::chrono::seconds kProjectLookLimit{3};

// Takes the job's first steps (the projects folder, the folder holding the project, a lookup of
// the project's name that enters no file system mounted there) on a thread of its own and waits
// up to `limit` for them. What they find is left to the job, which takes them again. While an
// earlier look is still waiting the job waits on nothing: the jobs after a held one fail at once.
// Error: "the file system at {projects folder} did not answer within {} s".
foundation::Status project_file_system_answers(const std::optional<std::string>& project_path,
                                               const std::optional<std::string>& project_slug,
                                               std::string_view fallback,
                                               std::chrono::milliseconds limit = kProjectLookLimit);

}  // namespace velk::daemon::apps
