// The paths an application takes from outside, against a fixed scratch home whose projects folder
// holds links to a folder elsewhere. The first byte picks the reader, the rest is its input:
//   0: a request target of the local app server (answer_request over the project folder):
//      a file it opens lies inside the project folder, never the folder elsewhere;
//   1: a job's "projectPath", 2: a job's "projectSlug" (locate_project_folder): a located folder
//      is a relative path of names below "Projects", and walking to it (and opening it) never
//      crosses a link, so whatever opens lies inside "Projects".
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "daemon/apps/application_folders.h"
#include "daemon/foundation/descriptor_paths.h"
#include "tunnel/local_server/static_site.h"

namespace {

namespace fs = std::filesystem;
namespace apps = velk::daemon::apps;
namespace foundation = velk::daemon::foundation;

void check(bool ok) {
  if (!ok) std::abort();
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const std::string p = path.string(), f = folder.string();
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

struct Fixture {
  fs::path base, home, projects, project, elsewhere;
  foundation::FileDescriptor held;

  Fixture() {
    char pattern[] = "/tmp/velk-application-paths-XXXXXX";
    base = fs::canonical(::mkdtemp(pattern));
    home = base / "home";
    projects = home / ".velk_data/Projects";
    project = projects / "app";
    elsewhere = base / "elsewhere";
    write(elsewhere / "secret.txt", "SECRET");
    write(elsewhere / "index.html", "SECRET");
    write(project / "index.html", "<p>app</p>");
    write(project / "app.js", "js");
    write(project / "dist/index.html", "<p>dist</p>");
    write(project / "frontend/dist/x/browser/main.js", "main");
    fs::create_directory_symlink(elsewhere, project / "out");
    fs::create_symlink(elsewhere / "secret.txt", project / "secret.txt");
    fs::create_symlink("../../../../elsewhere/secret.txt", project / "relative.txt");
    fs::create_symlink("app.js", project / "alias.js");
    fs::create_directory_symlink(elsewhere, projects / "evil");
    ::setenv("ONDREL_HOME", home.c_str(), 1);
    held = foundation::FileDescriptor(::open(project.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void request_target(std::string_view target) {
  auto& f = fixture();
  auto answer = velk::tunnel::answer_request(velk::tunnel::ProjectTree::over(f.held.get()), target);
  if (answer.kind != velk::tunnel::RequestAnswer::Kind::File) return;
  check(static_cast<bool>(answer.file.fd));
  auto real = foundation::descriptor_real_path(answer.file.fd.get());
  check(real.has_value() && inside(*real, f.project));
}

void project_folder(std::optional<std::string> path, std::optional<std::string> slug) {
  auto& f = fixture();
  auto located = apps::locate_project_folder(path, slug, "fallback");
  if (!located) return;
  check(!located->relative.empty() && located->relative.is_relative());
  for (const auto& part : located->relative) check(!part.empty() && part != "." && part != "..");
  auto parent = apps::open_project_parent(*located, false);
  if (!parent) return;
  auto entry = apps::open_project_entry(parent->get(), *located, O_PATH, false);
  for (const int fd : {parent->get(), entry ? entry->get() : -1}) {
    if (fd < 0) continue;
    auto real = foundation::descriptor_real_path(fd);
    check(real.has_value() && inside(*real, f.projects));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.find('\0') != std::string::npos) return 0;  // no path or target carries one
  switch (data[0] % 3) {
    case 0: request_target(text); break;
    case 1: project_folder(text, std::nullopt); break;
    default: project_folder(std::nullopt, text); break;
  }
  return 0;
}
