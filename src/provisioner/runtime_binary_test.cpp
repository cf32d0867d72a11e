#include "provisioner/runtime_binary.h"

#include <gtest/gtest.h>

#include "provisioner/provisioner.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::provisioner {
namespace {

namespace fs = std::filesystem;

TEST(IsShellScript, ReadsTheFirstLineOfTheFirst128Bytes) {
  struct Case {
    std::string content;
    bool shell;
  };
  const std::vector<Case> cases{
      {"#!/bin/bash\necho\n", true},
      {"#!/usr/bin/env bash\n", true},
      {"#!/usr/bin/env -S sh -e\n", true},
      {"#!/bin/env ksh", true},
      {"  #!/usr/local/bin/dash -e\r\n", true},
      {"#!#!/bin/zsh\n", true},
      {"#!/usr/bin/python3\n", false},
      {"#!/usr/bin/env python3\n", false},
      {"#!/usr/bin/env\n", false},
      {"#!/usr/bin/env -i\n", false},
      {"#!/bin/fish\n", false},
      {"#!/bin/bashful\n", false},
      {"echo hi\n#!/bin/sh\n", false},
      {"", false},
      {"\x7f" "ELF\x02\x01\x01", false},
      {"#!/usr/bin/env " + std::string(120, ' ') + "bash\n", false},
  };
  velk::testing::TempDir dir;
  for (const Case& c : cases) {
    const fs::path file = dir.write("script", c.content);
    EXPECT_EQ(is_shell_script(file), c.shell) << c.content;
  }
  EXPECT_FALSE(is_shell_script(dir / "missing"));
}

TEST(ParseWrapperExecTarget, TakesTheFirstUsableExecLine) {
  struct Case {
    std::string content;
    std::optional<fs::path> target;
  };
  const std::vector<Case> cases{
      {"#!/bin/sh\nexec \"/opt/runtime/bin/ondrel\" \"$@\"\n", fs::path("/opt/runtime/bin/ondrel")},
      {"#!/bin/sh\nexec ondrel \"$@\"\n", std::nullopt},
      {"exec '/a b/c' $@\n", fs::path("/a b/c")},
      {"  exec exec /x/y --flag\n", fs::path("/x/y")},
      {"exec \"$@\"\nexec /z \"$@\"$@\n", fs::path("/z")},
      {"exec \"rel/path\" \"$@\"\r\n", fs::path("rel/path")},
      {"execute /x\nexec\n", std::nullopt},
      {"exec \"\"\n", std::nullopt},
      {"# exec /commented\nif true; then\n  exec /usr/lib/ondrel/bin/ondrel\nfi\n", fs::path("/usr/lib/ondrel/bin/ondrel")},
  };
  velk::testing::TempDir dir;
  for (const Case& c : cases) {
    const fs::path file = dir.write("wrapper", c.content);
    EXPECT_EQ(parse_wrapper_exec_target(file), c.target) << c.content;
  }
  EXPECT_EQ(parse_wrapper_exec_target(dir.write("bad", "exec /x\n\xff")), std::nullopt);
}

TEST(PathsEqualOrSameFile, ComparesComponentsThenCanonicalForms) {
  velk::testing::TempDir dir;
  const fs::path real = dir.write("real", "x");
  fs::create_symlink(real, dir / "link");
  EXPECT_TRUE(paths_equal_or_same_file("/a/b/", "/a//b"));
  EXPECT_TRUE(paths_equal_or_same_file(dir / "link", real));
  EXPECT_FALSE(paths_equal_or_same_file(dir / "missing", real));
  EXPECT_FALSE(paths_equal_or_same_file("/a/b", "/a/c"));
}

class RuntimeBinaryTest : public ::testing::Test {
 protected:
  RuntimeBinaryTest() : provisioner(ProvisionerPaths::from_setup_root(dir / "setup")) {
    env.unset("VELK_ONDREL_ORIG_HOME").unset("SUDO_USER").set("HOME", "/var/lib/velk-ondrel");
    root = provisioner.paths.runtime_root;
  }
  fs::path program(const fs::path& relative, std::string_view content = "\x7f" "ELF") {
    const fs::path path = dir.write(relative, content);
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  fs::path wrapper(const fs::path& relative, const fs::path& target) {
    return program(relative, "#!/bin/sh\nexec \"" + target.string() + "\" \"$@\"\n");
  }
  static bool system_programs_present() {
    return fs::exists("/usr/local/bin/ondrel") || fs::exists("/usr/bin/ondrel");
  }

  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
  Provisioner provisioner;
  fs::path root;
};

TEST_F(RuntimeBinaryTest, CandidatesInOrderWithHomesSortedAndMerged) {
  env.set("VELK_ONDREL_ORIG_HOME", " /home/zed/ ").set("HOME", "/home/zed").set("SUDO_USER", "amy");
  const auto candidates = provisioner.runtime_binary_candidates();
  const std::vector<fs::path> expected{
      root / "ondrel-agent/venv/bin/ondrel",
      root / ".ondrel/ondrel-agent/venv/bin/ondrel",
      root / ".ondrel/bin/ondrel",
      root / ".local/bin/ondrel",
      "/home/amy/.ondrel/ondrel-agent/venv/bin/ondrel",
      "/home/amy/.ondrel/bin/ondrel",
      "/home/amy/.local/bin/ondrel",
      "/home/zed/.ondrel/ondrel-agent/venv/bin/ondrel",
      "/home/zed/.ondrel/bin/ondrel",
      "/home/zed/.local/bin/ondrel",
      "/usr/local/bin/ondrel",
      "/usr/bin/ondrel",
  };
  EXPECT_EQ(candidates, expected);
}

TEST_F(RuntimeBinaryTest, HomesThatAreTheRuntimeOrRootAddNothing) {
  for (const char* home : {"/var/lib/velk-ondrel/setup", "/srv/x/runtime/ondrel", "  "}) {
    env.set("HOME", home).set("SUDO_USER", "root");
    EXPECT_TRUE(provisioner.runtime_home_candidates().empty()) << home;
  }
  env.set("HOME", "/srv/runtime/ondrel/");
  EXPECT_EQ(provisioner.runtime_home_candidates(), (std::vector<fs::path>{"/srv/runtime/ondrel"}));
}

TEST_F(RuntimeBinaryTest, SymlinkResolvesToTheCanonicalProgram) {
  const fs::path real = program("elsewhere/ondrel-real");
  fs::create_directories(root / ".local/bin");
  fs::create_symlink(real, root / ".local/bin/ondrel");
  EXPECT_EQ(provisioner.resolve_runtime_ondrel_binary(), fs::canonical(real));
}

TEST_F(RuntimeBinaryTest, FiveWrappersAreFollowedAndSixAreNot) {
  const fs::path real = fs::canonical(program("chain/ondrel"));
  fs::path next = real;
  for (int i = 5; i >= 1; --i) next = wrapper("chain/w" + std::to_string(i), next);
  fs::create_directories(root / ".ondrel/bin");
  fs::copy_file(next, root / ".ondrel/bin/ondrel");
  EXPECT_EQ(provisioner.resolve_runtime_ondrel_binary(), real);

  // One more wrapper in front: the first candidate fails and the search goes on.
  fs::create_directories(root / "ondrel-agent/venv/bin");
  const fs::path w0 = wrapper("chain/w0", dir / "chain/w1");
  const fs::path fallback = fs::canonical(program("setup/runtime/ondrel/.local/bin/ondrel"));
  fs::copy_file(w0, root / "ondrel-agent/venv/bin/ondrel");
  fs::remove(root / ".ondrel/bin/ondrel");
  EXPECT_EQ(provisioner.resolve_runtime_ondrel_binary(), fallback);
}

TEST_F(RuntimeBinaryTest, SelfNamingWrapperFailsAndWrapperWithoutExecIsTheResult) {
  const fs::path self = root / "ondrel-agent/venv/bin/ondrel";
  wrapper("setup/runtime/ondrel/ondrel-agent/venv/bin/ondrel", self);
  const fs::path plain = program("setup/runtime/ondrel/.ondrel/bin/ondrel", "#!/bin/bash\necho no exec here\n");
  EXPECT_EQ(provisioner.resolve_runtime_ondrel_binary(), fs::canonical(plain));
}

TEST_F(RuntimeBinaryTest, NothingFoundGivesNone) {
  if (system_programs_present()) GTEST_SKIP() << "this machine has an ondrel program installed";
  fs::create_directories(root / ".local/bin/ondrel");  // a folder is not a program
  EXPECT_EQ(provisioner.resolve_runtime_ondrel_binary(), std::nullopt);
}

}  // namespace
}  // namespace velk::provisioner
