#include "daemon/apps/application_jobs.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/file_reader.h"
#include "daemon/apps/application_folders.h"
#include "daemon/apps/application_payloads.h"
#include "daemon/apps/application_publisher.h"
#include "daemon/apps/job_payload_reading.h"
#include "daemon/apps/project_file_system.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/directory_tree.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/placeholder_page.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/text_file_writer.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::apps {
namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::fail;
using foundation::fail_message;
using foundation::Result;

namespace {

std::string placeholder_page(const MaterializeApplicationPlaceholderJobPayload& payload) {
  const std::string name = foundation::html_escape_text(payload.application_name);
  std::string description;
  if (payload.description && !foundation::trim_whitespace(*payload.description).empty()) {
    description = "<p class=\"desc\">" + foundation::html_escape_text(*payload.description) + "</p>";
  }
  return foundation::placeholder_page_html({
      .title = name + " \u2014 velk Application",
      .styles = {"main { max-width: 720px; margin: 0 auto; padding: 3rem 1.5rem; }",
                 "h1 { font-size: 1.5rem; margin: 0 0 0.5rem; }", ".desc { opacity: 0.8; margin: 0 0 1.5rem; }",
                 ".hint { font-size: 0.875rem; opacity: 0.6; border-top: 1px solid #1e293b; padding-top: 1rem; }"},
      .content = {"<h1>" + name + "</h1>", description,
                  "<p class=\"hint\">This is a velk-managed placeholder. Build your app over SSH and place your files in "
                  "this project folder; velk serves <code>index.html</code> through the tunnel.</p>"},
  });
}

// Whether "index.html" in the project folder may be (re)written: it is absent or unreadable, not
// UTF-8 text, or our own placeholder. A page too large to read whole is the application's own.
// Opened without following a link, without blocking on a FIFO, regular files only.
bool page_is_replaceable(int folder_fd) {
  auto page = foundation::open_name_below(folder_fd, "index.html", O_RDONLY | O_NONBLOCK);
  if (!page) return true;
  auto text = common::read_utf8_file(fmt::format("/proc/self/fd/{}", page->get()), {.follow_links = true});
  if (!text) return text.error().kind != common::FileReadError::Kind::TooLarge;
  return text->find(foundation::kPlaceholderMarker) != std::string::npos;
}

std::string placeholder_manifest(const reports::CloudRemoteJob& job,
                                 const MaterializeApplicationPlaceholderJobPayload& payload) {
  common::json::Value manifest = common::json::Value::object();
  manifest["applicationId"] = payload.application_id;
  manifest["applicationName"] = payload.application_name;
  manifest["createdAtUtc"] = job.updated_at_iso;
  manifest["kind"] = "placeholder";
  manifest["projectSlug"] = payload.project_slug;
  return common::json::dump_pretty(manifest);
}

}  // namespace

Result<reports::CloudJobCompletion> materialize_application_placeholder(const reports::CloudRemoteJob& job,
                                                                        std::string_view device_name) {
  const auto payload =
      VELK_TRY(read_job_payload<MaterializeApplicationPlaceholderJobPayload>(job, "materialize-application-placeholder"));
  VELK_TRY(project_file_system_answers(payload.project_path, payload.project_slug, payload.application_id));
  const ProjectFolder project =
      VELK_TRY(locate_project_folder(payload.project_path, payload.project_slug, payload.application_id));
  const auto not_created = [&](const foundation::FolderWalkFailure& failure) {
    return fail_message(fmt::format("failed to create project directory {}: {}", project.joined.string(),
                                    failure.link ? failure.to_error().to_string() : DaemonError::io(failure.error).detail()));
  };
  auto parent = open_project_parent(project, true);
  if (!parent) return not_created(parent.error());
  auto folder = open_project_entry(parent->get(), project, O_RDONLY | O_DIRECTORY, true);
  if (!folder) return not_created(folder.error());
  // Both files are written through the folder's descriptor and never through a link at their name.
  if (page_is_replaceable(folder->get())) {
    if (const int error = foundation::write_regular_file_at(folder->get(), "index.html", placeholder_page(payload));
        error != 0) {
      return fail(DaemonError::io(error));
    }
  }
  const fs::path manifest_path = project.joined / "velk.manifest.json";
  if (const int error =
          foundation::write_regular_file_at(folder->get(), "velk.manifest.json", placeholder_manifest(job, payload));
      error != 0) {
    return fail_message(
        fmt::format("failed to write velk.manifest.json {}: {}", manifest_path.string(), DaemonError::io(error).detail()));
  }
  return succeeded_job(fmt::format("Application '{}' placeholder materialized on {}; project at {}.",
                                   payload.application_name, device_name, project.joined.string()));
}

Result<reports::CloudJobCompletion> delete_application(const reports::CloudRemoteJob& job,
                                                       std::string_view device_name) {
  const auto payload = VELK_TRY(read_job_payload<DeleteApplicationJobPayload>(job, "delete-application"));
  // The tunnel goes first, whatever its outcome and before the file system is asked anything, so
  // that nothing serves a folder being removed and a publish underway (its folder being looked at)
  // is withdrawn even when the removal cannot go on.
  (void)application_publisher().unpublish_sync(payload.application_id);
  VELK_TRY(project_file_system_answers(payload.project_path, payload.project_slug, payload.application_id));
  const ProjectFolder project =
      VELK_TRY(locate_project_folder(payload.project_path, payload.project_slug, payload.application_id));
  const auto absent = [&] {
    return succeeded_job(fmt::format("Application '{}' deleted on {}; no on-disk project directory was present.",
                                     payload.application_id, device_name));
  };
  auto parent = open_project_parent(project, false);
  if (!parent) {
    if (!parent.error().link && (parent.error().error == ENOENT || parent.error().error == ENOTDIR)) return absent();
    return fail(parent.error().to_error());
  }
  const std::string name = project.relative.filename().string();
  // What stands at the name is asked without crossing into a file system mounted there, whose
  // server may hold even a look at its root; the removal leaves such a mount in place and says so.
  // Only a missing entry is no folder: any other failure is the job's.
  const auto failed = [&](int error) {
    return fail(foundation::naming_path(DaemonError::io(error), project.path().string()));
  };
  struct stat info {};
  if (::fstat(parent->get(), &info) != 0) return failed(errno);
  const foundation::FileDescriptor entry =
      foundation::open_on_same_mount(parent->get(), name.c_str(), O_PATH | O_NOFOLLOW, info.st_dev);
  if (entry) {
    if (::fstat(entry.get(), &info) != 0) return failed(errno);
  } else if (errno == EXDEV) {
    info.st_mode = S_IFDIR;  // a mount point: the removal leaves it and names it
  } else if (errno == ENOENT) {
    return absent();
  } else {
    return failed(errno);
  }
  if (S_ISLNK(info.st_mode)) {
    // A link in the folder's place is removed as a link (its target is left alone), unless it
    // dangles, which counts as no folder. Opened rather than stat'ed: a link to a mount point
    // then asks the mounted file system nothing.
    if (!foundation::FileDescriptor(::openat(parent->get(), name.c_str(), O_PATH | O_CLOEXEC))) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return failed(errno);
      return absent();
    }
    if (::unlinkat(parent->get(), name.c_str(), 0) != 0) return failed(errno);
  } else if (!S_ISDIR(info.st_mode)) {
    return failed(ENOTDIR);
  } else {
    VELK_TRY(foundation::remove_tree_at(parent->get(), name));
  }
  return succeeded_job(fmt::format("Application '{}' deleted on {}; project directory {} removed.",
                                   payload.application_id, device_name, project.joined.string()));
}

}  // namespace velk::daemon::apps
