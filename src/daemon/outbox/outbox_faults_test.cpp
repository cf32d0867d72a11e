// An outbox the daemon cannot use as it is: an unreadable file or a path that is no file is moved
// aside with nothing of its content in the log, one that cannot be moved aside or written holds
// what is queued in memory, and one that cannot be opened is left alone.
#include "daemon/outbox/outbox.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "daemon/foundation/state_writes.h"
#include "daemon/outbox/outbox_test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::outbox {
namespace {

using namespace test_support;
using testing::LogCapture;

TEST_F(OutboxTest, UnreadableFileIsMovedAsideAndAFreshOutboxIsUsed) {
  const std::string secret_text = "planted-secret-value-0042";
  dir_.write("runtime/cloud-outbox.json.corrupt", "older");
  dir_.write("runtime/cloud-outbox.json",
             R"({"version": 1, "entries": [{"kind": ")" + secret_text + R"(", "device_id": "d"}]})");
  LogCapture logs;
  EXPECT_EQ(queue(telemetry("dev-1")), 1u);
  EXPECT_EQ(load().entries.size(), 1u);
  EXPECT_NE(testing::read_file(corrupt_path()).find(secret_text), std::string::npos);  // replaced the older one
  ASSERT_EQ(logs.count("cloud-outbox.json is unreadable; moved it aside and started a fresh outbox"), 1u);
  EXPECT_TRUE(logs.contains("unknown variant `<redacted>`"));
  EXPECT_FALSE(logs.contains(secret_text));

  // A quoted value in a type error is not repeated either.
  dir_.write("runtime/cloud-outbox.json", R"({"version": ")" + secret_text + R"(", "entries": []})");
  EXPECT_TRUE(load().entries.empty());
  EXPECT_TRUE(logs.contains("invalid type: string \\\"<redacted>\\\"") || logs.contains("string \"<redacted>\""));
  EXPECT_FALSE(logs.contains(secret_text));

  // Bytes that are not UTF-8 count as unreadable content too.
  dir_.write("runtime/cloud-outbox.json", "{\"version\": 1, \"entries\": [\xff]}");
  EXPECT_TRUE(load().entries.empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(logs.count("moved it aside"), 3u);
}

// A path that is no file at all is moved aside as an unreadable file is, and queueing goes on.
TEST_F(OutboxTest, APathThatIsNoRegularFileIsMovedAsideLikeAnUnreadableOne) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"folder", [](const auto& p) { std::filesystem::create_directories(p / "inside"); }},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::forget_state_writes();
    std::filesystem::create_directories(path().parent_path());
    std::filesystem::remove_all(corrupt_path());
    c.make(path());
    LogCapture logs;
    EXPECT_EQ(queue(telemetry("dev-1")), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path())));
    EXPECT_EQ(load().entries.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(corrupt_path())));
    EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(corrupt_path())));
    EXPECT_EQ(logs.count("cloud-outbox.json is unreadable; moved it aside and started a fresh outbox"), 1u)
        << logs.text();
    std::filesystem::remove(path());
  }
}

// An unreadable outbox that cannot be moved aside (as on a read-only disk; here a folder holds the
// place it would go) stops no queueing: what is queued is held in memory, the fault is said once,
// and the first write the disk takes moves the file aside before it writes, never over it.
TEST_F(OutboxTest, AnUnreadableOutboxThatCannotBeMovedAsideHoldsWhatIsQueued) {
  foundation::forget_state_writes();
  dir_.write("runtime/cloud-outbox.json", "{ not an outbox");
  std::filesystem::create_directories(corrupt_path() / "inside");
  LogCapture logs;
  EXPECT_NE(cloud_outbox_support_summary(path()).at("note").get<std::string>().find("held in memory"),
            std::string::npos);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(queue(job_status("dev-1", "job-" + std::to_string(i))), i + 1u);
  EXPECT_EQ(load().entries.size(), 5u);
  EXPECT_EQ(testing::read_file(path()), "{ not an outbox");
  EXPECT_EQ(logs.count("cloud-outbox.json is unreadable and could not be moved aside"), 1u) << logs.text();
  EXPECT_EQ(logs.count("cannot write state file"), 1u) << logs.text();
  EXPECT_EQ(cloud_outbox_support_summary(path()).at("pendingEntryCount"), 5);

  std::filesystem::remove_all(corrupt_path());
  clock_.advance(std::chrono::seconds(foundation::kStateWriteRetryCap));
  EXPECT_EQ(foundation::retry_held_state_writes(), 1u);
  EXPECT_EQ(testing::read_file(corrupt_path()), "{ not an outbox");
  auto written = parse_cloud_outbox(testing::read_file(path()));
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->entries.size(), 5u);
  foundation::forget_state_writes();
}

TEST_F(OutboxTest, AnUnknownKindIsNeverRepeatedWhateverItHolds) {
  // Backticks and quotes inside the unknown name must not end its redaction early.
  const std::string secret_text = "planted-secret-value-0077";
  for (const std::string& kind : {"pre`" + secret_text, "a`, b\\\"" + secret_text + "\\\" `x", "`, expected " + secret_text}) {
    SCOPED_TRACE(kind);
    dir_.write("runtime/cloud-outbox.json", R"({"version": 1, "entries": [{"kind": ")" + kind + R"("}]})");
    LogCapture logs;
    EXPECT_TRUE(load().entries.empty());
    EXPECT_EQ(logs.count("moved it aside"), 1u);
    EXPECT_TRUE(logs.contains("unknown variant `<redacted>`, expected one of `telemetry`, `job-status`"))
        << logs.text();
    EXPECT_FALSE(logs.contains(secret_text)) << logs.text();
    EXPECT_FALSE(logs.contains("pre`")) << logs.text();
  }
}

// A disk that refuses the outbox: what is queued is held in memory, every load of this process
// sees it, the refusal is said once, and the file is written once the disk takes it.
TEST_F(OutboxTest, ARefusedSaveIsHeldReadBackAndWrittenLater) {
  foundation::forget_state_writes();
  dir_.write("blocker", "a file where the runtime folder should be");
  const std::filesystem::path blocked = dir_ / "blocker" / "cloud-outbox.json";
  LogCapture logs;
  ASSERT_EQ(queue_cloud_outbox_entry(blocked, telemetry("dev-1"), 96).value(), 1u);
  ASSERT_EQ(queue_cloud_outbox_entry(blocked, job_status("dev-1", "job-1"), 96).value(), 2u);
  EXPECT_EQ(load_cloud_outbox(blocked).value().entries.size(), 2u);
  EXPECT_EQ(logs.count("cannot write state file"), 1u) << logs.text();
  EXPECT_EQ(testing::read_file(dir_ / "blocker"), "a file where the runtime folder should be");

  // Removing an entry while refused: gone for every load, so a replay never sends it again.
  ASSERT_EQ(clear_queued_telemetry_outbox_entry(blocked, "dev-1").value(), 1u);
  EXPECT_EQ(load_cloud_outbox(blocked).value().entries.size(), 1u);

  std::filesystem::remove(dir_ / "blocker");
  clock_.advance(foundation::kStateWriteFirstRetry);
  EXPECT_EQ(foundation::retry_held_state_writes(), 1u);
  EXPECT_EQ(foundation::held_state_text(blocked), std::nullopt);
  const auto written = parse_cloud_outbox(testing::read_file(blocked));
  ASSERT_TRUE(written);
  ASSERT_EQ(written->entries.size(), 1u);
  EXPECT_EQ(cloud_outbox_entry_key(written->entries[0]), "job-status:dev-1:job-1");
  EXPECT_TRUE(logs.contains("state file written again"));
}

TEST_F(OutboxTest, FileThatCannotBeOpenedIsLeftAlone) {
  // A link to itself: opening it fails with an OS error that says nothing of what the file holds
  // (a folder there is no file at all, and is moved aside).
  std::filesystem::create_directories(path().parent_path());
  std::filesystem::create_symlink(path().filename(), path());
  LogCapture logs;
  const auto count = queue_cloud_outbox_entry(path(), telemetry("dev-1"), 96);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind(), foundation::DaemonError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_symlink(path()));
  EXPECT_FALSE(std::filesystem::exists(corrupt_path()));
  EXPECT_FALSE(logs.contains("moved it aside"));
}

}  // namespace
}  // namespace velk::daemon::outbox
