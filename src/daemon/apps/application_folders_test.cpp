#include "daemon/apps/application_folders.h"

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

TEST(ApplicationFolders, ContainmentFollowsTheFileSystem) {
  test::ScratchHome home;
  ASSERT_TRUE(resolve_application_velk_root());
  fs::create_directories(home.projects() / "real");
  fs::create_symlink("/", home.projects() / "evil");
  fs::create_symlink(home.projects() / "real", home.projects() / "alias");
  fs::create_symlink(home.home() / "gone", home.projects() / "dangling");
  const struct {
    fs::path path;
    ProjectLinks links;
    std::optional<fs::path> real;  // none: refused
  } cases[] = {
      {home.projects() / "new/deeper", ProjectLinks::ResolveAll, home.projects() / "new/deeper"},
      {home.projects() / "new/../demo", ProjectLinks::ResolveAll, home.projects() / "demo"},
      {home.projects() / "alias", ProjectLinks::ResolveAll, home.projects() / "real"},
      {home.projects() / "evil", ProjectLinks::ResolveAll, std::nullopt},
      {home.projects() / "evil", ProjectLinks::KeepLastLink, home.projects() / "evil"},
      {home.projects() / "evil/etc", ProjectLinks::KeepLastLink, std::nullopt},
      {home.projects() / "dangling", ProjectLinks::ResolveAll, std::nullopt},
      {home.projects() / "..", ProjectLinks::KeepLastLink, std::nullopt},
      {home.projects() / ".", ProjectLinks::KeepLastLink, std::nullopt},
      {home.projects() / "new/..", ProjectLinks::ResolveAll, std::nullopt},
      {home.projects(), ProjectLinks::KeepLastLink, std::nullopt},
      {home.projects().string() + "/", ProjectLinks::ResolveAll, std::nullopt},
  };
  for (const auto& c : cases) {
    auto real = contained_project_dir(c.path, c.links);
    if (c.real) {
      ASSERT_TRUE(real) << c.path << ": " << real.error().to_string();
      EXPECT_EQ(*real, *c.real) << c.path;
    } else {
      ASSERT_FALSE(real) << c.path;
      EXPECT_EQ(real.error().to_string(), "application project directory " + c.path.string() + " is outside " +
                                              home.projects().string());
    }
  }
}

}  // namespace
}  // namespace velk::daemon::apps
