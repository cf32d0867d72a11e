#include "daemon/updates/update_history.h"

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/updates/update_paths.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::updates {
namespace {

using foundation::DaemonError;
using testing::TempDir;

UpdateStatus sample_status() {
  UpdateStatus status;
  status.checked_at_unix = 1765584000;
  status.manifest_source = "https://u.test/m.json";
  status.status = "update-available";
  status.summary = "Signed. 1 component update is available from the current update manifest.";
  status.manifest_trust = "verified";
  status.trust_summary = "Signed.";
  status.components = {{.component = "velk-ble",
                        .current_version = "1.0.0",
                        .latest_version = "1.1.0",
                        .available = true,
                        .artifact_url = "https://u.test/ble",
                        .integrity = "sha256+signed-manifest"},
                       {.component = "setup-ui", .latest_version = "2.0.0", .integrity = "missing"}};
  status.warnings = {"W"};
  return status;
}

constexpr std::string_view kStatusGolden = R"({
  "version": 1,
  "checked_at_unix": 1765584000,
  "manifest_source": "https://u.test/m.json",
  "status": "update-available",
  "summary": "Signed. 1 component update is available from the current update manifest.",
  "manifest_trust": "verified",
  "signing_key_id": null,
  "trust_summary": "Signed.",
  "components": [
    {
      "component": "velk-ble",
      "current_version": "1.0.0",
      "latest_version": "1.1.0",
      "available": true,
      "artifact_url": "https://u.test/ble",
      "integrity": "sha256+signed-manifest",
      "notes": null
    },
    {
      "component": "setup-ui",
      "current_version": null,
      "latest_version": "2.0.0",
      "available": false,
      "artifact_url": null,
      "integrity": "missing",
      "notes": null
    }
  ],
  "warnings": [
    "W"
  ],
  "note": null
})";

constexpr std::string_view kHistoryGolden = R"({
  "version": 1,
  "entries": [
    {
      "recorded_at_unix": 1765584100,
      "action": "apply-updates",
      "state": "failed",
      "summary": "Apply failed.",
      "manifest_source": "https://u.test/m.json",
      "manifest_trust": "verified",
      "signing_key_id": null,
      "trust_summary": "Signed.",
      "available_update_count": 1,
      "target_components": [
        "velk-ble"
      ],
      "applied_components": [],
      "unsupported_components": [
        "x"
      ],
      "warnings": [
        "W"
      ],
      "rollback_performed": true,
      "note": null
    }
  ]
})";

class UpdateFiles : public ::testing::Test {
 protected:
  UpdateHistoryEntry entry(std::string summary) {
    return build_update_history_entry("check-for-updates", "succeeded", sample_status(), std::move(summary), {}, {}, {},
                                      false, std::nullopt);
  }
  std::vector<std::string> summaries() {
    auto history = parse_update_history(dir_.read("runtime/update-history.json"));
    EXPECT_TRUE(history);
    std::vector<std::string> out;
    for (const auto& e : history->entries) out.push_back(e.summary);
    return out;
  }

  TempDir dir_;
  std::filesystem::path status_path_ = dir_ / "runtime/update-status.json";
  foundation::ManualClock clock_;
  foundation::ScopedClock scoped_clock_{clock_};
};

TEST_F(UpdateFiles, StatusAndHistoryGoldenBytes) {
  ASSERT_TRUE(save_update_status(status_path_, sample_status()));
  EXPECT_EQ(dir_.read("runtime/update-status.json"), kStatusGolden);
  EXPECT_EQ(testing::file_mode(status_path_), 0640u);
  auto loaded = load_update_status(status_path_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample_status());
  EXPECT_EQ(update_status_json(sample_status()).dump(2), kStatusGolden);

  clock_.set_unix_seconds(1765584100);
  auto e = build_update_history_entry("apply-updates", "failed", sample_status(), "Apply failed.", {"velk-ble"}, {}, {"x"},
                                      true, std::nullopt);
  ASSERT_TRUE(append_update_history_entry(status_path_, e));
  EXPECT_EQ(dir_.read("runtime/update-history.json"), kHistoryGolden);
  EXPECT_EQ(testing::file_mode(dir_ / "runtime/update-history.json"), 0640u);
  EXPECT_FALSE(dir_.exists("runtime/update-history.json.tmp"));
  auto history = parse_update_history(kHistoryGolden);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->entries, std::vector{e});
  EXPECT_EQ(update_history_json(*history).dump(2), kHistoryGolden);
}

TEST_F(UpdateFiles, ClockBeforeTheEpochRecordsZero) {
  clock_.set_unix_seconds(-5);
  EXPECT_EQ(entry("x").recorded_at_unix, 0u);
}

TEST_F(UpdateFiles, AppendKeepsTheNewest32AndWritesVersionOne) {
  auto read = parse_update_history(R"({"version": 7})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, 7);  // kept as the text holds it

  UpdateHistory forty{1, {}, {}};
  for (int i = 0; i < 40; ++i) forty.entries.push_back(entry("old " + std::to_string(i)));
  dir_.write("runtime/update-history.json", common::json::to_pretty(forty));

  ASSERT_TRUE(append_update_history_entry(status_path_, entry("new")));
  auto after = parse_update_history(dir_.read("runtime/update-history.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->version, 1);
  const auto names = summaries();
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(names.front(), "old 9");
  EXPECT_EQ(names[30], "old 39");
  EXPECT_EQ(names.back(), "new");
}

TEST_F(UpdateFiles, KeysItDoesNotKnowAreKeptByAnAppend) {
  UpdateHistory one{1, {entry("old")}, common::json::parse_value(R"({"later": [1]})").value()};
  one.entries[0].kept = common::json::parse_value(R"({"channel": "beta"})").value();
  dir_.write("runtime/update-history.json", common::json::to_pretty(one));
  ASSERT_TRUE(append_update_history_entry(status_path_, entry("new")));
  const auto written = common::json::parse_value(dir_.read("runtime/update-history.json")).value();
  EXPECT_EQ(written.at("later"), common::json::parse_value("[1]").value());
  EXPECT_EQ(written.at("entries").at(0).at("channel"), "beta");
  EXPECT_FALSE(written.at("entries").at(1).contains("channel"));
}

// A history a later build wrote is never rewritten: appends are held in memory over what this build
// reads of it (nothing where it reads none), and it is said once.
TEST_F(UpdateFiles, ALaterVersionIsKeptAsItIsAndAppendsAreHeld) {
  struct Case {
    const char* name;
    std::string file;
    std::size_t readable;
  };
  UpdateHistory later{2, {entry("theirs")}, common::json::parse_value(R"({"later": 1})").value()};
  const std::vector<Case> cases = {
      {"readable", common::json::to_pretty(later), 1},
      {"unreadable here", R"({"version": 2, "entries": {"by-id": []}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::forget_state_writes();
    dir_.write("runtime/update-history.json", c.file);
    testing::LogCapture logs;
    ASSERT_TRUE(append_update_history_entry(status_path_, entry("a")));
    ASSERT_TRUE(append_update_history_entry(status_path_, entry("b")));
    auto held = load_update_history(dir_ / "runtime/update-history.json");
    ASSERT_TRUE(held) << held.error().to_string();
    ASSERT_EQ(held->entries.size(), c.readable + 2);
    EXPECT_EQ(held->entries.back().summary, "b");
    EXPECT_EQ(dir_.read("runtime/update-history.json"), c.file);
    EXPECT_EQ(logs.count("update-history.json is of version 2, which this build does not know; kept as it is"), 1u)
        << logs.text();
  }
  foundation::forget_state_writes();
}

// A status a later build wrote is kept too: a check's status is held in memory over it.
TEST_F(UpdateFiles, AStatusOfALaterVersionIsKeptAsItIsAndTheNewOneHeld) {
  foundation::forget_state_writes();
  const std::string later = R"({"version": 2, "status": "staged", "summary": "theirs", "stage": {"n": 1}})";
  dir_.write("runtime/update-status.json", later);
  testing::LogCapture logs;
  ASSERT_TRUE(save_update_status(status_path_, sample_status()));
  ASSERT_TRUE(save_update_status(status_path_, sample_status()));
  EXPECT_EQ(dir_.read("runtime/update-status.json"), later);
  auto loaded = load_update_status(status_path_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample_status());
  EXPECT_EQ(logs.count("update-status.json is of version 2, which this build does not know; kept as it is"), 1u)
      << logs.text();
  foundation::forget_state_writes();
}

TEST_F(UpdateFiles, HistoryWithoutEntriesStartsOver) {
  dir_.write("runtime/update-history.json", R"({"version": 1})");
  ASSERT_TRUE(append_update_history_entry(status_path_, entry("only")));
  EXPECT_EQ(summaries(), std::vector<std::string>{"only"});
}

TEST_F(UpdateFiles, UnreadableHistoryFailsTheAppendAndStaysAsItWas) {
  struct Case {
    std::string bytes;
    DaemonError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"{\"version\": 1, \"entries\": [", DaemonError::Kind::Json},
      {"{\"version\": 1, \"entries\": [], \"entries\": []}", DaemonError::Kind::Json},
      {"\xff\xfe not text", DaemonError::Kind::Io},
  };
  for (const auto& c : cases) {
    dir_.write("runtime/update-history.json", c.bytes);
    auto appended = append_update_history_entry(status_path_, entry("dropped"));
    ASSERT_FALSE(appended) << c.bytes;
    EXPECT_EQ(appended.error().kind(), c.kind) << c.bytes;
    EXPECT_EQ(dir_.read("runtime/update-history.json"), c.bytes);
  }
  std::filesystem::remove(dir_ / "runtime/update-history.json");
  dir_.mkdir("runtime/update-history.json");
  EXPECT_FALSE(append_update_history_entry(status_path_, entry("dropped")));
}

TEST_F(UpdateFiles, HistoryOfABareStatusNameLiesInTheWorkingDirectory) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto appended = append_update_history_entry("update-status.json", entry("here"));
  std::filesystem::current_path(previous);
  ASSERT_TRUE(appended);
  EXPECT_TRUE(dir_.exists("update-history.json"));
}

}  // namespace
}  // namespace velk::daemon::updates
