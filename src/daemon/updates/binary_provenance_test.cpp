#include "daemon/updates/binary_provenance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace velk::daemon::updates {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string text_of(const foundation::Result<std::string>& result) { return result ? *result : "error: " + result.error().to_string(); }

class BinaryProvenance : public ::testing::Test {
 protected:
  std::filesystem::path program(const std::string& name, const std::string& body) {
    auto path = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }
  TempDir dir_;
};

TEST_F(BinaryProvenance, StagedBinaryShowsItsIdentityAndTheManifestVersion) {
  struct Case {
    std::string name, component, body, want;  // the line, or "error: " and the text
  };
  const auto p = [this](const std::string& n) { return (dir_ / n).string(); };
  const std::vector<Case> cases = {
      {.name = "leading v", .component = "velk-ble", .body = "echo 'velk-ble v1.4.2'", .want = "velk-ble v1.4.2"},
      {.name = "first non-empty line", .component = "velk-ondrel-ble.service",
       .body = "echo; echo '  velk-ble 1.4.2  '; echo 'velk-ble 9'", .want = "velk-ble 1.4.2"},
      {.name = "stderr only", .component = "velk-local-api", .body = "echo 'velk-local-api 1.4.2' >&2",
       .want = "velk-local-api 1.4.2"},
      {.name = "unknown component, no identity test", .component = "other", .body = "echo 'anything 1.4.2'",
       .want = "anything 1.4.2"},
      {.name = "build number",
       .component = "velk-ble",
       .body = "echo 'velk-ble 1.4.2 (build 7)'",
       .want = "error: downloaded artifact for component 'velk-ble' reported version 'velk-ble 1.4.2 (build 7)' but "
               "the manifest expected "
               "'1.4.2'"},
      {.name = "shorter version",
       .component = "ondrel-agent",
       .body = "echo 'Ondrel Agent 1.4'",
       .want = "error: downloaded artifact for component 'ondrel-agent' reported version 'Ondrel Agent 1.4' but the "
               "manifest expected '1.4.2'"},
      {.name = "another program", .component = "velk-daemon", .body = "echo 'velk-ble 1.4.2'",
       .want = "error: downloaded artifact for component 'velk-daemon' reported unexpected identity 'velk-ble 1.4.2'"},
      {.name = "prefix without its blank",
       .component = "configure-local-discovery",
       .body = "echo 'configure-local-discovery1.4.2'",
       .want = "error: downloaded artifact for component 'configure-local-discovery' reported unexpected identity "
               "'configure-local-discovery1.4.2'"},
      {.name = "silent", .component = "velk-ondrel-gateway", .body = "exit 0",
       .want = "error: downloaded artifact for component 'velk-ondrel-gateway' reported unexpected identity 'ok'"},
      {.name = "non-zero exit", .component = "velk-ble", .body = "echo 'velk-ble 1.4.2'; echo broken >&2; exit 3",
       .want = "error: broken"},
  };
  for (const auto& c : cases) {
    const auto path = program(c.name, c.body);
    EXPECT_EQ(text_of(verify_binary_artifact_provenance(path, c.component, "1.4.2")), c.want) << c.name;
  }
  const auto hang = program("hang", "exec sleep 60");
  EXPECT_EQ(text_of(verify_binary_artifact_provenance(hang, "velk-ble", "1.4.2", 300ms)),
            "error: " + hang.string() + " --version did not exit within 300ms");
  EXPECT_TRUE(text_of(verify_binary_artifact_provenance(p("missing"), "velk-ble", "1.4.2")).starts_with("error: unable to run "));
}

TEST_F(BinaryProvenance, AppliedBinaryIsCheckedForItsVersionOnly) {
  const auto good = program("installed", "echo 'velk-ble 2.1.0'");
  EXPECT_EQ(text_of(verify_applied_binary_version(good, "2.1.0")), "velk-ble 2.1.0");
  EXPECT_EQ(text_of(verify_applied_binary_version(good, "2.1.1")),
            "error: updated binary " + good.string() + " reported version 'velk-ble 2.1.0' but the manifest expected '2.1.1'");
}

}  // namespace
}  // namespace velk::daemon::updates
