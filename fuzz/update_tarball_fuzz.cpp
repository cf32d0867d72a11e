// The tarball artifact unpacking: any bytes, as gzip or plain tar, unpacked into a staging folder.
// Whatever the outcome, nothing may land beside it, every link left inside must resolve inside,
// and no device, FIFO, socket or set-user-id, set-group-id or sticky bit may appear.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "daemon/foundation/directory_tree.h"
#include "daemon/updates/tarball_unpack.h"

namespace {

namespace fs = std::filesystem;

void check_at(bool ok, int line, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d: %s\n", line, what.c_str());
  std::abort();
}
#define check(ok, what) check_at((ok), __LINE__, (what))

// parent/sentinel (one file, never to change) and parent/stage; made once per process.
struct Scene {
  fs::path parent;
  fs::path stage;
  Scene() {
    std::string folder = (fs::temp_directory_path() / "velk-tarball-fuzz-XXXXXX").string();
    check(::mkdtemp(folder.data()) != nullptr, "mkdtemp");
    parent = fs::canonical(folder);
    stage = parent / "stage";
    fs::create_directories(parent / "sentinel");
    std::ofstream(parent / "sentinel/keep.txt") << "sentinel";
  }
  ~Scene() {
    std::error_code ignored;
    fs::remove_all(parent, ignored);
  }
};

bool inside(const fs::path& path, const fs::path& root) {
  const auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scene scene;
  check(velk::daemon::foundation::remove_dir_if_exists(scene.stage).has_value(), "clear stage");
  fs::create_directories(scene.stage);
  (void)velk::daemon::updates::unpack_update_tarball(std::string_view(reinterpret_cast<const char*>(data), size), scene.stage);

  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(scene.parent)) {
    ++beside;
    check(entry.path() == scene.stage || entry.path() == scene.parent / "sentinel", "landed beside: " + entry.path().string());
  }
  check(beside == 2, "stage or sentinel missing");
  std::size_t sentinel_entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(scene.parent / "sentinel")) {
    (void)entry;
    ++sentinel_entries;
  }
  check(sentinel_entries == 1, "sentinel changed");
  std::ifstream keep(scene.parent / "sentinel/keep.txt");
  std::string text((std::istreambuf_iterator<char>(keep)), std::istreambuf_iterator<char>());
  check(text == "sentinel", "sentinel bytes changed");

  for (const auto& entry : fs::recursive_directory_iterator(scene.stage)) {
    struct stat st{};
    check(::lstat(entry.path().c_str(), &st) == 0, "lstat " + entry.path().string());
    check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode), "special entry " + entry.path().string());
    check((st.st_mode & 07000) == 0, "special mode bits on " + entry.path().string());
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const auto resolved = fs::weakly_canonical(entry.path(), ec);
      // A loop of links resolves nowhere, which is no escape.
      const bool loop = ec == std::errc::too_many_symbolic_link_levels;
      check(loop || (!ec && inside(resolved, scene.stage)), "link leaves the stage: " + entry.path().string());
    }
  }
  return 0;
}
