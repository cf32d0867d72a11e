#include "daemon/health/health_history.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/json_record_impl.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/health/health_test_support.h"
#include "testing/log_capture.h"

namespace velk::daemon::health {
namespace {

using test_support::DeviceTree;

RuntimeHealthSnapshot stamped(std::uint64_t at) {
  RuntimeHealthSnapshot s;
  s.generated_at_unix = at;
  return s;
}

std::vector<std::uint64_t> times(const RuntimeHealthHistory& history) {
  std::vector<std::uint64_t> out;
  for (const auto& s : history.snapshots) out.push_back(s.generated_at_unix);
  return out;
}

TEST(AppendSnapshot, KeepsTheNewestWithinTheCap) {
  struct Case {
    std::size_t before;
    std::uint64_t cap;
    std::size_t after;
  };
  for (const Case c : {Case{0, 96, 1}, Case{100, 96, 96}, Case{95, 96, 96}, Case{3, 0, 1}, Case{0, 0, 1}, Case{5, 1, 1}}) {
    RuntimeHealthHistory history;
    for (std::size_t i = 0; i < c.before; ++i) history.snapshots.push_back(stamped(i));
    append_snapshot(history, stamped(1000), c.cap);
    ASSERT_EQ(history.snapshots.size(), c.after) << c.before << " cap " << c.cap;
    EXPECT_EQ(history.snapshots.back().generated_at_unix, 1000u);
    if (c.after > 1) {
      EXPECT_EQ(history.snapshots.front().generated_at_unix, c.before + 1 - c.after);
    }
  }
}

TEST(HealthHistoryFile, MissingFileIsEmptyVersion2) {
  testing::TempDir dir;
  auto history = load_health_history(dir / "none/health-history.json");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->version, 2);
  EXPECT_TRUE(history->snapshots.empty());
}

TEST(HealthHistoryFile, SaveWritesPrettyTextAtomicallyWithPrivateMode) {
  testing::TempDir dir;
  const auto path = dir / "runtime/health-history.json";
  RuntimeHealthHistory history;
  history.version = 1;
  history.snapshots = {stamped(5)};
  ASSERT_TRUE(save_health_history(path, history));
  const std::string text = testing::read_file(path);
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"snapshots\": [\n    {\n      \"version\": 2,", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640);
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "runtime")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file is left after a good write";
  auto back = load_health_history(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, history);
}

TEST(HealthHistoryFile, ARefusedRenameIsHeldAndLeavesTheTargetAndTheTemporaryFile) {
  testing::TempDir dir;
  const auto target = dir.mkdir("runtime/health-history.json");  // a folder: the rename over it fails
  dir.write("runtime/health-history.json/keep", "x");
  RuntimeHealthHistory history;
  history.version = 7;
  auto saved = save_health_history(target, history);
  ASSERT_TRUE(saved) << saved.error().to_string();
  // Held for the next recording, which reads it back and appends to it.
  auto loaded = load_health_history(target);
  foundation::forget_state_writes();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->version, 7);
  EXPECT_EQ(testing::read_file(target / "keep"), "x");
  bool temp_left = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "runtime")) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 9 && name.front() == '.' && name.ends_with(".json.tmp")) temp_left = true;
  }
  EXPECT_TRUE(temp_left);
}

TEST(HealthHistoryFile, ReadErrors) {
  struct Case {
    std::string text;
    foundation::DaemonError::Kind kind;
    std::string part;
  };
  const Case cases[] = {
      {R"({"version": 2})", foundation::DaemonError::Kind::Json, "missing field `snapshots`"},
      {R"({"version": 2, "snapshots": []} x)", foundation::DaemonError::Kind::Json, ""},
      {R"({"version": 2, "snapshots": [], "snapshots": []})", foundation::DaemonError::Kind::Json,
       "duplicate field `snapshots`"},
      {"", foundation::DaemonError::Kind::Json, ""},
      {"\xff\xfe", foundation::DaemonError::Kind::Io, "valid UTF-8"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    dir.write("h.json", c.text);
    auto history = load_health_history(dir / "h.json");
    ASSERT_FALSE(history) << c.text;
    EXPECT_EQ(history.error().kind(), c.kind) << c.text;
    EXPECT_NE(history.error().to_string().find(c.part), std::string::npos) << history.error().to_string();
  }
  testing::TempDir dir;
  dir.mkdir("folder.json");
  auto folder = load_health_history(dir / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(),
            "I/O error: Is a directory (os error 21) (path: " + (dir / "folder.json").string() + ")");
}

class RecordHealthSnapshot : public ::testing::Test {
 protected:
  void SetUp() override { test_support::all_units_active(bin); }
  DeviceTree tree;
  testing::FakeBin bin;
  foundation::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  foundation::ScopedClock use_clock{clock};
};

TEST_F(RecordHealthSnapshot, FirstRecordingCreatesTheFile) {
  const auto config = tree.config(bin);
  auto snapshot = record_health_snapshot(config, tree.system());
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  auto history = load_health_history(config.history_path);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->version, 2);
  ASSERT_EQ(history->snapshots.size(), 1u);
  EXPECT_EQ(history->snapshots[0], *snapshot);
}

TEST_F(RecordHealthSnapshot, KeepsVersionAndUnknownKeysAndTrimsToTheCap) {
  auto config = tree.config(bin);
  config.max_history_entries = 3;
  RuntimeHealthHistory old;
  old.version = 1;
  for (std::uint64_t i = 1; i <= 5; ++i) old.snapshots.push_back(stamped(i));
  // Keys a later build added, at the top, in a snapshot and in one of its parts.
  auto file = common::json::parse_value(common::json::to_pretty(old)).value();
  file["comment"] = common::json::parse_value(R"({"nested": [1]})").value();
  file["snapshots"][4]["origin"] = "later build";
  file["snapshots"][4]["resources"]["swap_total_kib"] = 42;
  tree.dir.write("data/runtime/health-history.json", file.dump(2));

  ASSERT_TRUE(record_health_snapshot(config, tree.system()));
  auto history = load_health_history(config.history_path);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->version, 1);
  EXPECT_EQ(times(*history), (std::vector<std::uint64_t>{4, 5, 1700000000}));
  const auto written = common::json::parse_value(testing::read_file(config.history_path)).value();
  EXPECT_EQ(written.at("comment"), file.at("comment"));
  EXPECT_EQ(written.at("snapshots").at(1).at("origin"), "later build");
  EXPECT_EQ(written.at("snapshots").at(1).at("resources").at("swap_total_kib"), 42);
}

// A history a later build wrote is never rewritten: the recordings are held in memory over what this
// build reads of it (nothing where it reads none), and it is said once.
TEST_F(RecordHealthSnapshot, ALaterVersionIsKeptAsItIsAndTheRecordingsHeld) {
  const auto config = tree.config(bin);
  RuntimeHealthHistory later;
  later.version = 3;
  later.snapshots.push_back(stamped(1));
  struct Case {
    const char* name;
    std::string file;
    std::size_t readable;
  };
  const std::vector<Case> cases = {
      {"readable", common::json::to_pretty(later), 1},
      {"unreadable here", R"({"version": 3, "snapshots": {"by-time": []}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::forget_state_writes();
    tree.dir.write("data/runtime/health-history.json", c.file);
    testing::LogCapture logs;
    ASSERT_TRUE(record_health_snapshot(config, tree.system()));
    ASSERT_TRUE(record_health_snapshot(config, tree.system()));
    auto history = load_health_history(config.history_path);
    ASSERT_TRUE(history) << history.error().to_string();
    EXPECT_EQ(history->snapshots.size(), c.readable + 2);
    EXPECT_EQ(testing::read_file(config.history_path), c.file);
    EXPECT_EQ(logs.count("health-history.json is of version 3, which this build does not know; kept as it is"), 1u)
        << logs.text();
  }
  foundation::forget_state_writes();
}

// A history that does not read costs the tick only its entry: the snapshot is the tick's all the
// same, the file is left as it is, and the failure is said once, not on every recording tick.
TEST_F(RecordHealthSnapshot, CorruptHistoryCostsTheTickOnlyItsEntryAndIsSaidOnce) {
  const auto config = tree.config(bin);
  const std::string corrupt = R"({"version": 2})";
  tree.dir.write("data/runtime/health-history.json", corrupt);
  testing::LogCapture logs;
  for (int tick = 0; tick < 3; ++tick) {
    auto snapshot = record_health_snapshot(config, tree.system());
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  }
  EXPECT_EQ(logs.count("failed to record runtime health snapshot"), 1u) << logs.text();
  EXPECT_TRUE(logs.contains("JSON error: missing field `snapshots`")) << logs.text();
  EXPECT_EQ(testing::read_file(config.history_path), corrupt);

  // Mended, it records again and says so.
  std::filesystem::remove(config.history_path);
  ASSERT_TRUE(record_health_snapshot(config, tree.system()));
  EXPECT_TRUE(logs.contains("runtime health snapshots are recorded again"));
  auto history = load_health_history(config.history_path);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->snapshots.size(), 1u);
}

TEST_F(RecordHealthSnapshot, CollectionFailureWritesNothing) {
  const auto config = tree.config(bin);
  tree.dir.write("data/bootstrap-state.json", "{");
  auto snapshot = record_health_snapshot(config, tree.system());
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), foundation::DaemonError::Kind::Device);
  EXPECT_FALSE(std::filesystem::exists(config.history_path));
}

}  // namespace
}  // namespace velk::daemon::health
