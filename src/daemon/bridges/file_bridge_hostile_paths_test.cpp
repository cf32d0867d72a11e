// The file bridge in process against the fake cloud: paths that lead out of their root (traversal,
// links, the home's data folder swapped for a link, folders swapped while operations run) change
// nothing outside it.
#include "daemon/bridges/file_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "daemon/bridges/file_bridge_test_support.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges {
namespace {

using namespace test_support;

// Every regular file below `root` with its contents, and every other entry by its kind.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = "file:" + testing::read_file(it->path());
    } else {
      out[rel] = "dir";
    }
  }
  return out;
}

TEST_F(FileBridgeTest, HostilePathsChangeNothingOutside) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  fs::create_directory_symlink(outside_.path(), projects() / "evil");
  fs::create_symlink(outside_ / "sentinel", projects() / "file-link");
  const auto before = snapshot(outside_.path());
  const std::string escapes = "resolved path escapes the Ondrel Home root";

  auto upload_named = [&](std::string name) {
    auto o = with_contents(op("upload_file", ".velk_data/Projects"), "x");
    o.file_name = std::move(name);
    return o;
  };
  const std::pair<FakeFileOperation, std::string> cases[] = {
      {with_contents(op("write_file", "../x"), "x"), "file paths cannot contain traversal segments"},
      {with_contents(op("write_file", "a/../b"), "x"), "file paths cannot contain traversal segments"},
      {with_contents(op("write_file", "/etc"), "x"), "Ondrel Home paths must be relative"},
      {op("list_dir", "/etc"), "Ondrel Home paths must be relative"},
      {op("list_dir", ".velk_data/Projects/evil"), escapes},
      {op("download_file", ".velk_data/Projects/evil/sentinel"), escapes},
      {op("download_file", ".velk_data/Projects/file-link"), escapes},
      {with_contents(op("write_file", ".velk_data/Projects/evil/x"), "x"), escapes},
      {with_contents(op("write_file", ".velk_data/Projects/evil/sentinel"), "x"), escapes},
      {with_contents(op("create_file", ".velk_data/Projects/evil/x"), "x"), escapes},
      {op("create_directory", ".velk_data/Projects/evil/x"), escapes},
      {op("delete_path", ".velk_data/Projects/evil/sentinel"), escapes},
      {with_contents(op("write_file", ".velk_data/Projects/file-link"), "x"), "refusing to overwrite a symbolic link"},
      {upload_named("../x"), "file names must be a single path segment"},
      {upload_named("a/b"), "file names must be a single path segment"},
      {upload_named(" .. "), "file names must be a single path segment"},
      {upload_named("file-link"), "refusing to overwrite a symbolic link"},
      {op("download_file", "/proc/1/status", "full"), "refusing to manage restricted virtual filesystem path '/proc'"},
      {op("delete_path", "/", "full"), "refusing to delete a file-manager root"},
      {op("delete_path", "", "ondrel"), "refusing to delete a file-manager root"},
  };
  for (const auto& [operation, expected] : cases) {
    EXPECT_EQ(outcome_of(operation), expected) << operation.operation << " " << operation.path;
  }
  fs::create_directory_symlink("/sys", outside_ / "to-sys");
  EXPECT_EQ(outcome_of(op("list_dir", (outside_ / "to-sys").string(), "full")),
            "refusing to manage restricted virtual filesystem path '/sys'");
  fs::remove(outside_ / "to-sys");

  // A link to an outside folder is an existing folder to create_directory: nothing changes.
  EXPECT_EQ(outcome_of(op("create_directory", ".velk_data/Projects/evil")), "succeeded");
  EXPECT_EQ(snapshot(outside_.path()), before);

  // delete_path removes the link, never its target.
  EXPECT_EQ(outcome_of(op("delete_path", ".velk_data/Projects/evil")), "succeeded");
  EXPECT_FALSE(fs::exists(fs::symlink_status(projects() / "evil")));
  EXPECT_EQ(snapshot(outside_.path()), before);

  // A recursive delete of a tree holding a link removes the link only.
  fs::create_directories(projects() / "tree/deep");
  fs::create_directory_symlink(outside_.path(), projects() / "tree/deep/out");
  auto remove = op("delete_path", ".velk_data/Projects/tree");
  remove.recursive = true;
  EXPECT_EQ(outcome_of(remove), "succeeded");
  EXPECT_FALSE(fs::exists(projects() / "tree"));
  EXPECT_EQ(snapshot(outside_.path()), before);
}

TEST_F(FileBridgeTest, VelkDataSwappedForAnOutsideLinkRefusesEveryOndrelOperation) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  fs::remove_all(home() / ".velk_data");
  fs::create_directory_symlink(outside_.path(), home() / ".velk_data");
  struct stat before {};
  ASSERT_EQ(::stat(outside_.path().c_str(), &before), 0);
  auto upload = with_contents(op("upload_file", ""), "x");
  upload.file_name = "u";
  auto remove = op("delete_path", "x");
  remove.recursive = true;
  for (const auto& operation :
       {op("list_dir", ""), op("list_dir", ".velk_data"), op("download_file", ".velk_data/sentinel"),
        with_contents(op("write_file", "x"), "x"), with_contents(op("create_file", "x"), "x"), upload,
        op("create_directory", "x"), remove}) {
    EXPECT_EQ(outcome_of(operation), "resolved path escapes the Ondrel Home root") << operation.operation;
  }
  EXPECT_EQ(snapshot(outside_.path()), (std::map<std::string, std::string>{{"sentinel", "file:keep me"}}));
  struct stat after {};
  ASSERT_EQ(::stat(outside_.path().c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_FALSE(fs::exists(home() / "x"));
}

TEST_F(FileBridgeTest, RacingFolderSwapsNeverReachTheOutside) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  fs::create_directory(projects() / "d");
  fs::create_directory_symlink(outside_.path(), projects() / "d-alt");
  const auto before = snapshot(outside_.path());

  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // Swaps "d" between the real folder and the link to the outside folder until killed.
    const std::string d = (projects() / "d").string();
    const std::string alt = (projects() / "d-alt").string();
    for (;;) ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
  }
  int ran = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string n = std::to_string(round);
    auto upload = with_contents(op("upload_file", ".velk_data/Projects/d"), "u");
    upload.file_name = "up" + n;
    auto remove = op("delete_path", ".velk_data/Projects/d/w" + n);
    remove.recursive = true;
    for (const auto& operation :
         {with_contents(op("write_file", ".velk_data/Projects/d/w" + n), "w"), upload,
          with_contents(op("create_file", ".velk_data/Projects/d/c" + n), "c"),
          op("create_directory", ".velk_data/Projects/d/m" + n), op("delete_path", ".velk_data/Projects/d/up" + n),
          remove, op("delete_path", ".velk_data/Projects/d/sentinel")}) {
      testing::script_file_operation(cloud_, operation);
      ASSERT_TRUE(tick_cloud_file_bridge(config_));
      ++ran;
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(completions().size(), static_cast<std::size_t>(ran));
  EXPECT_EQ(snapshot(outside_.path()), before);
}

}  // namespace
}  // namespace velk::daemon::bridges
