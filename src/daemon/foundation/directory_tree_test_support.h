#pragma once
// For the tree removal tests: the two entry points of a removal, and the tree the tests of mounts
// and moves made during a removal walk remove.

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon/foundation/directory_tree.h"
#include "daemon/foundation/file_descriptor.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation::test {

namespace fs = std::filesystem;
using velk::testing::TempDir;

// The entry points of a tree removal, from the folder that holds "tree".
struct Remover {
  const char* name;
  std::function<Status(const fs::path& dir)> remove;
};
inline const std::vector<Remover> kRemovers = {
    {"remove_tree_at",
     [](const fs::path& dir) {
       FileDescriptor parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
       return remove_tree_at(parent.get(), "tree");
     }},
    {"remove_dir_if_exists", [](const fs::path& dir) { return remove_dir_if_exists(dir / "tree"); }},
};

// The tree the tests of mounts and moves remove while they change it: folders beside the walk, and
// below "tree/a/b" the folder the walk is paused in ("c") and ones it has not reached yet.
inline void write_walked_tree(const TempDir& dir) {
  dir.write("tree/index.html", "x");
  for (int i = 0; i < 8; ++i) dir.write("tree/s" + std::to_string(i) + "/inner/file", "x");
  dir.write("tree/a/b/c/d/file", "x");
  dir.write("tree/a/b/c/file", "x");
  dir.write("tree/a/b/beside/file", "x");
  dir.write("tree/a/b/late/file", "the tree's own");
}

}  // namespace velk::daemon::foundation::test
