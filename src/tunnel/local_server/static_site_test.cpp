// Files answered from a project folder where openat2 is refused, by a kernel before it or by a
// seccomp profile older than it: the walk below the folder then rests on the check by real path.
#include "tunnel/local_server/static_site.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "daemon/foundation/file_descriptor.h"
#include "testing/refused_openat2.h"
#include "testing/temp_dir.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using daemon::foundation::FileDescriptor;

// Each way openat2 is refused: a file inside is served, by its name or by an absolute link that
// stays inside, and a link that leads out of the folder serves nothing of its target.
TEST(StaticSiteWithoutOpenat2, FilesInsideAreServedAndLinksOutNever) {
  velk::testing::TempDir temp;
  temp.write("project/index.html", "<p>index</p>");
  temp.write("project/app.js", "app");
  temp.write("outside/secret.js", "a secret");
  fs::create_symlink(temp / "outside/secret.js", temp / "project/out.js");
  fs::create_symlink(temp / "project/app.js", temp / "project/abs.js");
  for (const int refused : {EPERM, EINVAL, E2BIG, ENOSYS}) {
    SCOPED_TRACE("errno " + std::to_string(refused));
    const int code = velk::testing::run_with_openat2_refused(refused, [&] {
      const FileDescriptor folder(::open((temp / "project").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      const auto size_of = [&](std::string_view target) -> long {
        const RequestAnswer answer = answer_request(ProjectTree::over(folder.get()), target);
        return answer.kind == RequestAnswer::Kind::File ? static_cast<long>(answer.file.size) : -1;
      };
      if (size_of("/app.js") != 3) return 1;
      if (size_of("/abs.js") != 3) return 2;
      if (size_of("/out.js") == 8) return 3;
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace velk::tunnel
