#include "daemon/apps/application_folders.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <gtest/gtest.h>

#include "daemon/apps/apps_test_support.h"

namespace velk::daemon::apps {
namespace {
namespace fs = std::filesystem;

TEST(ApplicationSlug, NormalisesOrFallsBackUnchanged) {
  const struct {
    std::string_view value;
    std::string_view out;
  } cases[] = {
      {"  My App! ", "my-app"},
      {"\xc3\x9c" "ber Caf\xc3\xa9", "ber-caf"},
      {"a__b..c", "a-b-c"},
      {"Build 2", "build-2"},
      {"\xe2\x80\x83Tab\tEnd\xe2\x80\x83", "tab-end"},  // Unicode white space trimmed
      {"", "App_1"},
      {"   ", "App_1"},
      {"---", "App_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_application_project_slug(c.value, "App_1"), c.out) << c.value;
}

TEST(ApplicationFolders, RootIsCreatedWithProjectsAndSessions) {
  test::ScratchHome home;
  fs::remove_all(home.home());
  auto root = resolve_application_velk_root();
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_EQ(*root, home.home() / ".velk_data");
  EXPECT_TRUE(fs::is_directory(home.projects()));
  EXPECT_TRUE(fs::is_directory(*root / "Sessions"));
  EXPECT_FALSE(fs::exists(*root / "Agents"));
}

TEST(ApplicationFolders, ProjectDirJoinsAsGiven) {
  test::ScratchHome home;
  const struct {
    std::optional<std::string> path;
    std::optional<std::string> slug;
    fs::path out;
  } cases[] = {
      {"apps/demo", "ignored", home.home() / "apps/demo"},
      {"/srv/demo", std::nullopt, "/srv/demo"},
      {std::nullopt, "My App", home.projects() / "my-app"},
      {std::nullopt, "!!", home.projects() / "app-1"},
  };
  for (const auto& c : cases) {
    auto dir = resolve_application_project_dir(c.path, c.slug, "app-1");
    ASSERT_TRUE(dir) << dir.error().to_string();
    EXPECT_EQ(*dir, c.out);
  }
  auto none = resolve_application_project_dir(std::nullopt, std::nullopt, "app-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "application job payload missing projectSlug or projectPath");
}

TEST(ApplicationFolders, ProjectFoldersAreTakenByTheirTextStrictlyInsideProjects) {
  test::ScratchHome home;
  ASSERT_TRUE(resolve_application_velk_root());
  // The cloud may name the folder through the home's real path while "ONDREL_HOME" is a link.
  fs::create_directory_symlink(home.home(), home.root() / "home-link");
  testing::ScopedEnv env;
  env.set("ONDREL_HOME", (home.root() / "home-link").string());
  const fs::path projects = home.root() / "home-link/.velk_data/Projects";
  const struct {
    fs::path path;
    std::optional<fs::path> relative;  // none: refused
  } cases[] = {
      {projects / "new/deeper", "new/deeper"},
      {projects / "new/../demo", "demo"},
      {projects / "alias", "alias"},  // whatever is there; the walk refuses a link
      {home.projects() / "by-real-path", "by-real-path"},
      {projects / "..", std::nullopt},
      {projects / ".", std::nullopt},
      {projects / "new/..", std::nullopt},
      {projects, std::nullopt},
      {projects.string() + "/", std::nullopt},
      {home.root() / "home-link/.velk_data/Sessions/x", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto folder = locate_project_folder(c.path.string(), std::nullopt, "app-1");
    if (c.relative) {
      ASSERT_TRUE(folder) << c.path << ": " << folder.error().to_string();
      EXPECT_EQ(folder->relative, *c.relative) << c.path;
      EXPECT_EQ(folder->joined, c.path);
    } else {
      ASSERT_FALSE(folder) << c.path;
      EXPECT_EQ(folder.error().to_string(),
                "application project directory " + c.path.string() + " is outside " + projects.string());
    }
  }
}

TEST(ApplicationFolders, TheWalkNeverCrossesALink) {
  test::ScratchHome home;
  ASSERT_TRUE(resolve_application_velk_root());
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside / "inner");
  fs::create_directory_symlink(outside, home.projects() / "linked");
  const struct {
    std::string slug_path;  // below Projects
    fs::path refused_at;
  } cases[] = {
      {"linked", home.projects() / "linked"},
      {"linked/inner", home.projects() / "linked"},
  };
  for (const auto& c : cases) {
    auto folder = locate_project_folder((home.projects() / c.slug_path).string(), std::nullopt, "app-1");
    ASSERT_TRUE(folder) << c.slug_path;
    for (const bool create : {false, true}) {
      auto parent = open_project_parent(*folder, create);
      auto entry = parent ? open_project_entry(parent->get(), *folder, O_PATH, create)
                          : std::unexpected(std::move(parent.error()));
      ASSERT_FALSE(entry) << c.slug_path;
      EXPECT_TRUE(entry.error().link);
      EXPECT_EQ(entry.error().to_error().to_string(), "refusing to follow the symbolic link at " + c.refused_at.string());
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// ".velk_data", "Projects" or "Sessions" as a link to a folder elsewhere: refused by name, and
// nothing is made through the link.
TEST(ApplicationFolders, ALinkedRootFolderIsRefusedAndNothingIsMadeThroughIt) {
  for (const fs::path linked : {".velk_data", ".velk_data/Projects", ".velk_data/Sessions"}) {
    test::ScratchHome home;
    const fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    fs::create_directories((home.home() / linked).parent_path());
    fs::create_directory_symlink(outside, home.home() / linked);
    auto root = open_application_root();
    ASSERT_FALSE(root) << linked;
    EXPECT_EQ(root.error().to_string(), "refusing to follow the symbolic link at " + (home.home() / linked).string());
    EXPECT_TRUE(fs::is_empty(outside)) << linked;
  }
}

// The home named by the setting may stand in a folder the agent can write: a link planted there in
// the home's place is refused, and nothing is made through it.
TEST(ApplicationFolders, AHomeLinkedFromAFolderOthersMayWriteIsRefused) {
  test::ScratchHome home;
  const fs::path shared = home.root() / "shared";
  const fs::path outside = home.root() / "outside";
  fs::create_directories(shared);
  fs::create_directories(outside / ".velk_data/Projects/demo");
  fs::permissions(shared, fs::perms::all);
  fs::create_directory_symlink(outside, shared / "home");
  testing::ScopedEnv env;
  env.set("ONDREL_HOME", (shared / "home").string());
  auto root = open_application_root();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().to_string(), "refusing to follow the symbolic link at " + (shared / "home").string());
  EXPECT_FALSE(reopen_project_folder(shared / "home", "demo").fd);
  EXPECT_FALSE(fs::exists(outside / ".velk_data/Sessions"));
}

// The project folder a server finds on every request: the same folder whether the path crosses no
// link (one openat2), the home lies behind a link that only root can have put there (the careful
// walk), or nothing is allowed to wait (the kernel's caches only). A link the agent may have put
// anywhere serves nothing.
TEST(ApplicationFolders, TheServedProjectFolderIsFoundWhereTheCarefulWalkFindsIt) {
  using foundation::LookupMode;
  test::ScratchHome scratch;
  const fs::path real = scratch.root() / "real-home";
  fs::create_directories(real / ".velk_data/Projects/demo/sub");
  fs::create_directories(scratch.root() / "trusted");
  fs::permissions(scratch.root() / "trusted", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory_symlink(real, scratch.root() / "trusted/home");
  fs::create_directories(scratch.root() / "shared");
  fs::permissions(scratch.root() / "shared", fs::perms::all);
  fs::create_directory_symlink(real, scratch.root() / "shared/home");
  fs::create_directories(scratch.root() / "planted/.velk_data/Projects");
  fs::create_directory_symlink(real / ".velk_data/Projects/demo", scratch.root() / "planted/.velk_data/Projects/demo");
  const auto inode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto opened_inode = [](const foundation::FolderOpening& opening) {
    struct stat st {};
    return opening.fd && ::fstat(opening.fd.get(), &st) == 0 ? st.st_ino : 0;
  };
  // A tmpfs (these tests' temporary folder) keeps no entry for a name it did not find, so a look
  // for a missing one with only the caches would wait there.
  struct statfs on {};
  ASSERT_EQ(::statfs(scratch.root().c_str(), &on), 0);
  const bool misses_uncached = on.f_type == TMPFS_MAGIC;
  const struct {
    const char* name;
    fs::path home;
    fs::path relative;
    bool found;
    bool cached_would_wait;  // with only the kernel's caches
  } cases[] = {
      {"no link on the way", real, "demo", true, false},
      {"a nested project", real, "demo/sub", true, false},
      {"a home behind a link only root may put there", scratch.root() / "trusted/home", "demo", true, true},
      {"a home behind a link others may have put there", scratch.root() / "shared/home", "demo", false, true},
      {"a project folder that is a link", scratch.root() / "planted", "demo", false, true},
      {"a missing project", real, "gone", false, misses_uncached},
      {"a climb out of the projects folder", real, "../Projects/demo", false, false},
      {"no project at all", real, "", false, false},
  };
  for (const auto& c : cases) {
    const auto walked = reopen_project_folder(c.home, c.relative);
    EXPECT_FALSE(walked.would_wait) << c.name;
    EXPECT_EQ(opened_inode(walked), c.found ? inode(real / ".velk_data/Projects" / c.relative) : 0) << c.name;
    // The walk above warmed the caches, so only what needs the careful walk would wait.
    const auto cached = reopen_project_folder(c.home, c.relative, LookupMode::CachedOnly);
    EXPECT_EQ(cached.would_wait, c.cached_would_wait) << c.name;
    if (!c.cached_would_wait) {
      EXPECT_EQ(opened_inode(cached), opened_inode(walked)) << c.name;
    }
  }
}

// An empty "ONDREL_HOME" is the working folder: the root is ".velk_data" there.
TEST(ApplicationFolders, AnEmptyHomeIsTheWorkingFolder) {
  test::ScratchHome home;
  testing::ScopedEnv env;
  env.set("ONDREL_HOME", "");
  const fs::path previous = fs::current_path();
  fs::current_path(home.home());
  auto root = resolve_application_velk_root();
  auto dir = resolve_application_project_dir(std::nullopt, "My App", "app-1");
  auto relative = resolve_application_project_dir("apps/demo", std::nullopt, "app-1");
  auto folder = locate_project_folder(std::nullopt, "My App", "app-1");
  fs::current_path(previous);
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_EQ(*root, ".velk_data");
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(*dir, ".velk_data/Projects/my-app");
  ASSERT_TRUE(relative) << relative.error().to_string();
  EXPECT_EQ(*relative, "apps/demo");
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(folder->relative, "my-app");
  EXPECT_TRUE(fs::is_directory(home.home() / ".velk_data/Sessions"));
}

}  // namespace
}  // namespace velk::daemon::apps
