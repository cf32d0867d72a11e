#include "daemon/updates/update_status.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::daemon::updates {
namespace {

using foundation::DaemonError;
using testing::TempDir;

constexpr std::string_view kFullStatus = R"({
  "version": 1,
  "checked_at_unix": 1765584000,
  "manifest_source": "https://updates.example.test/manifest.json",
  "status": "update-available",
  "summary": "1 component update is available.",
  "manifest_trust": "verified",
  "signing_key_id": "key-2026",
  "trust_summary": "Signed by key-2026.",
  "components": [
    {
      "component": "velk-daemon",
      "current_version": "0.1.0",
      "latest_version": "0.2.0",
      "available": true,
      "artifact_url": "https://updates.example.test/velk-daemon",
      "integrity": "sha256+signed-manifest",
      "notes": "Faster sync."
    },
    {
      "component": "ondrel",
      "current_version": null,
      "latest_version": null,
      "available": false,
      "artifact_url": null,
      "integrity": "missing",
      "notes": null
    }
  ],
  "warnings": [
    "ondrel: no checksum"
  ],
  "note": null
})";

TEST(LoadUpdateStatus, MissingFileGivesNone) {
  TempDir dir;
  auto status = load_update_status(dir / "runtime" / "update-status.json");
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_FALSE(status->has_value());
}

TEST(LoadUpdateStatus, ReadsEveryFieldAndWritesItBackUnchanged) {
  TempDir dir;
  auto status = load_update_status(dir.write("update-status.json", kFullStatus));
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  ASSERT_TRUE(status->has_value());
  const UpdateStatus& s = **status;
  EXPECT_EQ(s.status, "update-available");
  EXPECT_EQ(s.signing_key_id, "key-2026");
  ASSERT_EQ(s.components.size(), 2u);
  EXPECT_TRUE(s.components[0].available);
  EXPECT_EQ(s.components[1].current_version, std::nullopt);
  EXPECT_EQ(s.components[1].integrity, "missing");
  EXPECT_EQ(s.warnings, std::vector<std::string>{"ondrel: no checksum"});
  EXPECT_EQ(common::json::to_pretty(s), kFullStatus);
}

TEST(LoadUpdateStatus, DefaultsForMissingTrustAndLists) {
  TempDir dir;
  auto path = dir.write("update-status.json",
                        R"({"version": 1, "checked_at_unix": 0, "status": "unconfigured", "summary": "s",
                            "later_key": {"x": 1}})");
  auto status = load_update_status(path);
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->manifest_trust, "unknown");
  EXPECT_TRUE((*status)->components.empty());
  EXPECT_TRUE((*status)->warnings.empty());
  EXPECT_EQ((*status)->manifest_source, std::nullopt);
  EXPECT_EQ((*status)->note, std::nullopt);
}

TEST(LoadUpdateStatus, UnreadableFileIsAnIoError) {
  TempDir dir;
  auto folder = dir.mkdir("update-status.json");
  auto status = load_update_status(folder);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), DaemonError::Kind::Io);
  EXPECT_EQ(status.error().to_string(), "I/O error: Is a directory (os error 21) (path: " + folder.string() + ")");

  auto binary = dir.write("binary.json", std::string("{\"status\": \"\xff\"}"));
  status = load_update_status(binary);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), DaemonError::Kind::Io);
  EXPECT_EQ(status.error().to_string(), "I/O error: stream did not contain valid UTF-8 (path: " + binary.string() + ")");
}

TEST(LoadUpdateStatus, InvalidRecordsAreJsonErrors) {
  struct Case {
    std::string_view text;
    std::string_view error_part;
  };
  const Case cases[] = {
      {"not json", "JSON error: "},
      {R"({"version": 1, "checked_at_unix": 0, "summary": "s"})", "missing field `status`"},
      {R"({"version": 1, "checked_at_unix": 0, "status": "a", "status": "b", "summary": "s"})",
       "duplicate field `status`"},
      {R"({"version": 70000, "checked_at_unix": 0, "status": "a", "summary": "s"})", "JSON error: "},
      {R"({"version": 1, "checked_at_unix": -1, "status": "a", "summary": "s"})", "JSON error: "},
      {R"({"version": 1, "checked_at_unix": 0, "status": "a", "summary": "s", "manifest_trust": null})",
       "JSON error: "},
      {R"({"version": 1, "checked_at_unix": 0, "status": "a", "summary": "s",
           "components": [{"component": "x", "available": true}]})",
       "missing field `integrity`"},
      {R"({"version": 1, "checked_at_unix": 0, "status": "a", "summary": "s"} trailing)", "JSON error: "},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto status = load_update_status(dir.write("update-status.json", c.text));
    ASSERT_FALSE(status.has_value()) << c.text;
    EXPECT_EQ(status.error().kind(), DaemonError::Kind::Json) << c.text;
    EXPECT_NE(status.error().to_string().find(c.error_part), std::string::npos)
        << c.text << " -> " << status.error().to_string();
  }
}

}  // namespace
}  // namespace velk::daemon::updates
