#include "daemon/bridges/device_file_rules.h"

#include <gtest/gtest.h>

namespace velk::daemon::bridges {
namespace {

using Mode = DeviceFileMode;

std::string outcome(const Result<std::string>& r) { return r ? "ok:" + *r : "err:" + r.error().to_string(); }
std::string outcome(const Status& s) { return s ? "ok" : "err:" + s.error().to_string(); }

TEST(DeviceFileMode, SpellingsAreExactAfterTrimming) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "ondrel"},           {"ondrel", "ondrel"},        {"ondrelHome", "ondrel"},
      {"ondrel-home", "ondrel"}, {" \t", "ondrel"},          {"full", "full"},
      {"  full \n", "full"},    {"fullFilesystem", "full"},  {"full-filesystem", "full"},
      {"Full", "unsupported file access mode 'Full'"},       {"FULL", "unsupported file access mode 'FULL'"},
      {" OndrelHome ", "unsupported file access mode 'OndrelHome'"},
      {"ondrel_home", "unsupported file access mode 'ondrel_home'"},
  };
  for (const auto& [spelling, expected] : cases) {
    auto mode = normalize_device_file_mode(spelling);
    EXPECT_EQ(mode ? std::string(device_file_mode_text(*mode)) : mode.error().to_string(), expected) << spelling;
  }
}

TEST(DeviceFilePath, NormalisesToTheDisplayPath) {
  struct Case {
    Mode mode;
    std::string path;
    std::string expected;
  };
  const std::string at_limit(4096, 'a');
  const std::string over_limit(4097, 'a');
  const Case cases[] = {
      {Mode::Ondrel, "a\\b", "ok:a/b"},
      {Mode::Ondrel, "a//b/./c/", "ok:a/b/c"},
      {Mode::Full, "a//b/./c/", "ok:/a/b/c"},
      {Mode::Ondrel, "", "ok:"},
      {Mode::Ondrel, ".", "ok:"},
      {Mode::Ondrel, "  ./  ", "ok:"},
      {Mode::Full, "", "ok:/"},
      {Mode::Full, ".", "ok:/"},
      {Mode::Full, "//", "ok:/"},
      {Mode::Ondrel, "//", "err:Ondrel Home paths must be relative"},
      {Mode::Ondrel, "/etc", "err:Ondrel Home paths must be relative"},
      {Mode::Ondrel, "\\etc", "err:Ondrel Home paths must be relative"},
      {Mode::Full, "etc/hosts", "ok:/etc/hosts"},
      {Mode::Full, " /etc/hosts ", "ok:/etc/hosts"},
      {Mode::Ondrel, "a/../b", "err:file paths cannot contain traversal segments"},
      {Mode::Ondrel, "../x", "err:file paths cannot contain traversal segments"},
      {Mode::Full, "/a/..", "err:file paths cannot contain traversal segments"},
      {Mode::Ondrel, "a\\..\\b", "err:file paths cannot contain traversal segments"},
      {Mode::Ondrel, "/../x", "err:Ondrel Home paths must be relative"},  // the root comes first
      {Mode::Ondrel, ".../a", "ok:.../a"},
      {Mode::Ondrel, "..a/b..", "ok:..a/b.."},
      {Mode::Ondrel, at_limit, "ok:" + at_limit},
      {Mode::Ondrel, over_limit, "err:file path is too long"},
      {Mode::Ondrel, " " + at_limit + " ", "ok:" + at_limit},  // counted after trimming
      {Mode::Ondrel, std::string("a\0b", 3), "err:file path contains a NUL byte"},
      {Mode::Ondrel, over_limit + std::string("\0", 1), "err:file path is too long"},  // length before NUL
      {Mode::Ondrel, std::string("/\0", 2), "err:file path contains a NUL byte"},      // NUL before syntax
      {Mode::Ondrel, "é/ü", "ok:é/ü"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(normalize_device_file_path(c.mode, c.path)), c.expected)
        << device_file_mode_text(c.mode) << " '" << c.path.substr(0, 40) << "'";
  }
  // 4096 bytes of multi-byte characters: bytes are counted, not characters.
  std::string wide;
  while (wide.size() < 4096) wide += "é";
  EXPECT_TRUE(normalize_device_file_path(Mode::Ondrel, wide));
  EXPECT_FALSE(normalize_device_file_path(Mode::Ondrel, wide + "a"));
}

TEST(DeviceFileName, IsOneSegmentOfOneTo255Bytes) {
  const std::pair<std::string, bool> cases[] = {
      {"report.txt", true},  {" report.txt ", true}, {"...", true},         {std::string(255, 'n'), true},
      {std::string(256, 'n'), false}, {"a/b", false}, {"a\\b", false},      {".", false},
      {"..", false},         {" .. ", false},        {"", false},           {"  ", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, ok] : cases) {
    const auto result = validate_device_file_name(name);
    EXPECT_EQ(result.has_value(), ok) << name.substr(0, 20);
    if (!ok && !result) {
      EXPECT_EQ(result.error().to_string(), "file names must be a single path segment");
    }
  }
}

TEST(DeviceFileRootLabel, FollowsTheDisplayPath) {
  EXPECT_EQ(device_file_root_label(Mode::Ondrel, ".velk_data"), "Velk Data");
  EXPECT_EQ(device_file_root_label(Mode::Ondrel, ".velk_data/Projects"), "Velk Data");
  EXPECT_EQ(device_file_root_label(Mode::Ondrel, ".velk_datax"), "ONDREL_HOME");
  EXPECT_EQ(device_file_root_label(Mode::Ondrel, ""), "ONDREL_HOME");
  EXPECT_EQ(device_file_root_label(Mode::Ondrel, "Projects"), "ONDREL_HOME");
  EXPECT_EQ(device_file_root_label(Mode::Full, "/"), "Full filesystem");
  EXPECT_EQ(device_file_root_label(Mode::Full, ".velk_data"), "Full filesystem");
}

TEST(DeviceFileParentPath, DropsTheLastName) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"full", "/a", "ok:/"},       {"full", "/", "ok:/"},          {"full", "/a/b/c", "ok:/a/b"},
      {"full", "a/b", "ok:/a"},     {"ondrel", "a", "ok:"},         {"ondrel", "", "ok:"},
      {"ondrel", "a/b//c/", "ok:a/b"}, {"Full", "/a", "err:unsupported file access mode 'Full'"},
      {"ondrel", "/a", "err:Ondrel Home paths must be relative"},
  };
  for (const auto& [mode, path, expected] : cases) {
    EXPECT_EQ(outcome(device_file_parent_path(mode, path)), expected) << mode << " " << path;
  }
}

TEST(DeviceFileInsideRoot, ComparesComponentByComponent) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"/data", "/data", true},         {"/data", "/data/x", true},    {"/data", "//data/./x/", true},
      {"/data/", "/data", true},        {"/data", "/datax", false},    {"/data", "/", false},
      {"/data", "/other/data", false},  {"/", "/etc", true},
  };
  for (const auto& [root, path, inside] : cases) {
    const auto result = ensure_path_inside_root(root, path);
    EXPECT_EQ(result.has_value(), inside) << root << " " << path;
    if (!result) {
      EXPECT_EQ(result.error().to_string(), "resolved path escapes the Ondrel Home root");
    }
  }
}

TEST(DeviceFileRestrictedTrees, AreRefusedByTreeNameInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/dev", "err:refusing to manage restricted virtual filesystem path '/dev'"},
      {"/dev/", "err:refusing to manage restricted virtual filesystem path '/dev'"},
      {"//dev", "err:refusing to manage restricted virtual filesystem path '/dev'"},
      {"/dev/null", "err:refusing to manage restricted virtual filesystem path '/dev'"},
      {"/proc/1/status", "err:refusing to manage restricted virtual filesystem path '/proc'"},
      {"/run/user", "err:refusing to manage restricted virtual filesystem path '/run'"},
      {"/sys", "err:refusing to manage restricted virtual filesystem path '/sys'"},
      {"/device", "ok"},
      {"/", "ok"},
      {"/var/run", "ok"},
      {"/home/sys", "ok"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(outcome(reject_restricted_full_filesystem_path(path)), expected) << path;
  }
}

}  // namespace
}  // namespace velk::daemon::bridges
