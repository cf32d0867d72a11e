// State files on a data folder that refuses writes: held in memory, said once per change, written
// again with a back-off; on a real full tmpfs and a real read-only mount as with injected errors.
#include "daemon/foundation/state_writes.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file_reader.h"
#include "daemon/foundation/atomic_write_json.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/state_file_reading.h"
#include "testing/log_capture.h"
#include "testing/scoped_mount.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::size_t warnings_and_errors(const testing::LogCapture& log) {
  std::size_t count = 0;
  for (const auto& entry : log.entries()) {
    if (entry.level == log::Level::Warn || entry.level == log::Level::Error) ++count;
  }
  return count;
}

class StateWritesTest : public ::testing::Test {
 protected:
  StateWritesTest() : scoped_(clock_) { forget_state_writes(); }
  ~StateWritesTest() override { forget_state_writes(); }

  // A writer whose disk answers with `*errno_now` (0: writes), counting its calls.
  std::function<Status(std::string_view)> writer() {
    return [this](std::string_view text) -> Status {
      ++calls_;
      if (errno_now_ != 0) return fail(DaemonError::io(errno_now_));
      on_disk_ = std::string(text);
      return {};
    };
  }

  ManualClock clock_;
  ScopedClock scoped_;
  testing::TempDir dir_{"velk-state-writes"};
  int errno_now_ = 0;
  int calls_ = 0;
  std::string on_disk_;
};

TEST_F(StateWritesTest, ARefusedFileIsHeldSaidOnceAndWrittenAfterItsBackOff) {
  const auto path = dir_ / "state.json";
  testing::LogCapture log;
  ASSERT_EQ(write_state_file(path, "one", writer()), StateWrite::Written);

  errno_now_ = ENOSPC;
  ASSERT_EQ(write_state_file(path, "two", writer()), StateWrite::Held);
  EXPECT_EQ(held_state_text(path), "two");
  EXPECT_EQ(on_disk_, "one");
  ASSERT_EQ(state_write_faults().size(), 1u);
  EXPECT_EQ(state_write_faults()[0].error_number, ENOSPC);
  EXPECT_THAT(state_write_fault_warning(state_write_faults()[0]), HasSubstr("the disk is full"));

  // Within the back-off nothing touches the disk, however often the file is written.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(write_state_file(path, "three", writer()), StateWrite::Held);
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(retry_held_state_writes(), 0u);
  EXPECT_EQ(calls_, 2);

  // Each retry that meets the same refusal doubles the wait and says nothing.
  clock_.advance(kStateWriteFirstRetry);
  EXPECT_EQ(retry_held_state_writes(), 0u);
  EXPECT_EQ(calls_, 3);
  clock_.advance(kStateWriteFirstRetry);
  EXPECT_EQ(retry_held_state_writes(), 0u);
  EXPECT_EQ(calls_, 3) << "the second wait is twice the first";
  clock_.advance(kStateWriteFirstRetry);
  EXPECT_EQ(retry_held_state_writes(), 0u);
  EXPECT_EQ(calls_, 4);
  EXPECT_EQ(warnings_and_errors(log), 1u) << log.text();

  // Another refusal is another state: said again.
  errno_now_ = EROFS;
  clock_.advance(kStateWriteRetryCap);
  EXPECT_EQ(retry_held_state_writes(), 0u);
  EXPECT_EQ(warnings_and_errors(log), 2u) << log.text();
  EXPECT_THAT(log.text(), HasSubstr("the file system is read-only"));

  // The disk takes it again: the latest text is written, nothing is held, the end is said.
  errno_now_ = 0;
  clock_.advance(kStateWriteRetryCap);
  EXPECT_EQ(retry_held_state_writes(), 1u);
  EXPECT_EQ(on_disk_, "three");
  EXPECT_EQ(held_state_text(path), std::nullopt);
  EXPECT_TRUE(state_write_faults().empty());
  EXPECT_TRUE(log.contains("state file written again"));
  EXPECT_EQ(warnings_and_errors(log), 2u);
}

TEST_F(StateWritesTest, TheBackOffStopsAtItsCap) {
  const auto path = dir_ / "capped.json";
  errno_now_ = EIO;
  ASSERT_EQ(write_state_file(path, "x", writer()), StateWrite::Held);
  for (int i = 0; i < 12; ++i) {
    clock_.advance(kStateWriteRetryCap);
    ASSERT_EQ(write_state_file(path, "x", writer()), StateWrite::Held);
  }
  const int before = calls_;
  clock_.advance(kStateWriteRetryCap - 1s);
  ASSERT_EQ(write_state_file(path, "x", writer()), StateWrite::Held);
  EXPECT_EQ(calls_, before);
  clock_.advance(1s);
  ASSERT_EQ(write_state_file(path, "x", writer()), StateWrite::Held);
  EXPECT_EQ(calls_, before + 1);
}

TEST_F(StateWritesTest, AnErrorThatIsNotTheDisksIsReturnedAndHoldsNothing) {
  const auto path = dir_ / "bad.json";
  auto written = write_state_file(path, "x", [](std::string_view) -> Status { return fail(DaemonError::json("bad")); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), DaemonError::Kind::Json);
  EXPECT_EQ(held_state_text(path), std::nullopt);
  EXPECT_TRUE(state_write_faults().empty());
}

TEST_F(StateWritesTest, FaultChangedSaysEachChangeOnce) {
  EXPECT_FALSE(fault_changed("k", std::nullopt));
  EXPECT_TRUE(fault_changed("k", "full"));
  EXPECT_FALSE(fault_changed("k", "full"));
  EXPECT_TRUE(fault_changed("k", "read-only"));
  EXPECT_TRUE(fault_changed("k", std::nullopt));
  EXPECT_FALSE(fault_changed("k", std::nullopt));
}

// A file that is there and cannot be read (a real one: a folder in its place, as a FIFO or a failing
// disk would be): what was last read stands for it, never "absent"; said once; read again only
// after the back-off; and once it reads, the new text is taken and the end is said.
TEST_F(StateWritesTest, AFileThatCannotBeReadIsNeverAbsentAndIsTakenOnceMended) {
  const auto path = dir_ / "bootstrap.json";
  testing::LogCapture log;
  dir_.write("bootstrap.json", "one");
  ASSERT_EQ(read_state_text_standing_in(path).value(), "one");

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(read_state_text_standing_in(path).value(), "one");
  EXPECT_TRUE(state_file_unreadable(path));
  ASSERT_EQ(state_write_faults().size(), 1u);
  EXPECT_EQ(state_write_faults()[0].kind, StateWriteFault::Kind::Unreadable);
  EXPECT_THAT(state_write_fault_warning(state_write_faults()[0]), HasSubstr("bootstrap.json cannot be read"));
  EXPECT_EQ(warnings_and_errors(log), 1u) << log.text();

  // Mended: the next read takes the new text.
  std::filesystem::remove(path);
  dir_.write("bootstrap.json", "two");
  EXPECT_EQ(read_state_text_standing_in(path).value(), "two");
  EXPECT_FALSE(state_file_unreadable(path));
  EXPECT_TRUE(state_write_faults().empty());
  EXPECT_TRUE(log.contains("state file read again"));
  EXPECT_EQ(warnings_and_errors(log), 1u) << log.text();

  // Unreadable before this process ever read it: an error, not "absent"; said once.
  const auto never = dir_ / "never.json";
  std::filesystem::create_directory(never);
  for (int i = 0; i < 5; ++i) {
    clock_.advance(kStateWriteRetryCap);
    auto read = read_state_text_standing_in(never);
    ASSERT_FALSE(read) << "a file that cannot be read is not absent";
  }
  EXPECT_EQ(warnings_and_errors(log), 2u) << log.text();
  // A text the caller set aside stands for the file no more.
  dir_.write("bootstrap.json", "three");
  ASSERT_EQ(read_state_text_standing_in(path).value(), "three");
  forget_state_text(path);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(read_state_text_standing_in(path)) << "nothing stands for it";
  // A missing file is absent, and no fault.
  EXPECT_EQ(read_state_text_standing_in(dir_ / "missing.json").value(), std::nullopt);
}

// The real writer on real file systems: a full tmpfs and a read-only bind mount.
TEST_F(StateWritesTest, AFileOfALaterVersionIsKeptItsWritesHeldForGoodAndSaidOnce) {
  const auto path = dir_ / "state.json";
  const std::string later = R"({"version": 3, "theirs": [1]})";
  testing::LogCapture log;
  EXPECT_FALSE(kept_for_its_version(path, R"({"version": 1})", {1}));
  EXPECT_FALSE(kept_for_its_version(path, R"({"theirs": 1})", {1})) << "no version: the parse decides";
  EXPECT_FALSE(kept_for_its_version(path, "not json", {1}));
  EXPECT_EQ(warnings_and_errors(log), 0u);
  EXPECT_TRUE(kept_for_its_version(path, later, {1, 2}));
  EXPECT_TRUE(kept_for_its_version(path, later, {1, 2}));

  for (int i = 0; i < 20; ++i) ASSERT_EQ(write_state_file(path, "mine " + std::to_string(i), writer()), StateWrite::Held);
  EXPECT_EQ(held_state_text(path), "mine 19");
  clock_.advance(kStateWriteRetryCap * 4);
  EXPECT_EQ(retry_held_state_writes(), 0u);
  EXPECT_EQ(write_state_file(path, "mine 20", writer()), StateWrite::Held);
  EXPECT_EQ(calls_, 0) << "never tried on the disk";

  ASSERT_EQ(state_write_faults().size(), 1u);
  EXPECT_EQ(state_write_faults()[0].error_number, 0);
  EXPECT_THAT(state_write_fault_warning(state_write_faults()[0]), HasSubstr("is of version 3"));
  EXPECT_THAT(state_write_fault_warning(state_write_faults()[0]), HasSubstr("kept as it is"));
  ASSERT_EQ(warnings_and_errors(log), 1u) << log.text();
  EXPECT_THAT(log.text(), HasSubstr("state.json is of version 3, which this build does not know; kept as it is"));
}

// A kept file is looked at again at each use: once the disk holds another (an older build's put
// back) or none, it is kept no more and written again. Removed, what was held for it is written;
// replaced, the disk's file stands.
TEST_F(StateWritesTest, AKeptFileIsKeptNoMoreOnceTheDiskHoldsAnotherOrNone) {
  const auto path = dir_ / "state.json";
  const std::string later = R"({"version": 3, "theirs": [1]})";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"removed", std::nullopt}, {"replaced", R"({"version": 1})"}};
  for (const auto& [how, now] : cases) {
    SCOPED_TRACE(how);
    forget_state_writes();
    testing::write_file(path, later);
    testing::LogCapture log;
    ASSERT_TRUE(kept_for_its_version(path, later, {1}));
    ASSERT_EQ(write_state_file(path, "mine", writer()), StateWrite::Held);
    EXPECT_EQ(held_state_text(path), "mine") << "the same file: kept";
    EXPECT_EQ(read_state_text_if_present(path).value(), "mine");
    if (now) {
      testing::write_file(path, *now);
    } else {
      std::filesystem::remove(path);
    }
    if (now) {
      EXPECT_EQ(read_state_text_if_present(path).value(), now);
      EXPECT_EQ(held_state_text(path), std::nullopt);
      EXPECT_EQ(retry_held_state_writes(), 0u);
    } else {
      EXPECT_EQ(read_state_text_if_present(path).value(), "mine") << "what this process recorded stands";
      EXPECT_EQ(retry_held_state_writes(), 1u);
      EXPECT_EQ(on_disk_, "mine");
      EXPECT_EQ(held_state_text(path), std::nullopt);
      calls_ = 0;
    }
    EXPECT_TRUE(state_write_faults().empty());
    EXPECT_EQ(write_state_file(path, "mine again", writer()), StateWrite::Written);
    EXPECT_EQ(on_disk_, "mine again");
    EXPECT_EQ(calls_, 1);
    calls_ = 0;
    EXPECT_THAT(log.text(), HasSubstr("state.json is no longer kept as it is: it was " + how + " on the disk"));
    EXPECT_EQ(warnings_and_errors(log), 1u) << "only the keeping: " << log.text();
  }
}

// What the shared loader does with a path it cannot take as a record: moved aside whatever it is,
// and where it cannot be moved, an error said once while it lasts.
TEST(StateFileLoading, WhatIsNoRecordIsMovedAsideAndAFailedMoveIsSaidOnce) {
  forget_state_writes();
  testing::TempDir dir{"velk-state-loading"};
  const auto parse = [](const std::string& text) -> common::json::Expected<std::string> {
    if (text == "good") return text;
    return std::unexpected(common::json::Error{"bad record"});
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"corrupt", [](const auto& p) { testing::write_file(p, "bad"); }},
      {"not text", [](const auto& p) { testing::write_file(p, std::string("\xff\xfe", 2)); }},
      {"folder", [](const auto& p) { std::filesystem::create_directories(p / "inside"); }},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "state.json";
    const auto corrupt = dir / "state.json.corrupt";
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(corrupt);
    c.make(path);
    testing::LogCapture log;
    StateFileSetAside set_aside;
    auto loaded = load_state_file_moving_aside(path, corrupt, "state.json", "started afresh", parse, &set_aside);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_FALSE(*loaded);
    EXPECT_TRUE(set_aside.moved_fault);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(corrupt)));
    EXPECT_EQ(warnings_and_errors(log), 1u) << log.text();
    EXPECT_THAT(log.text(), HasSubstr("state.json is unreadable; started afresh"));
  }

  // A move that fails (a folder with something in it where the file goes): an error each load,
  // said once, and said again only once it was moved.
  const auto path = dir / "state.json";
  const auto corrupt = dir / "state.json.corrupt";
  std::filesystem::remove_all(corrupt);
  testing::write_file(path, "bad");
  std::filesystem::create_directories(corrupt / "inside");
  testing::LogCapture log;
  for (int i = 0; i < 5; ++i) {
    StateFileSetAside set_aside;
    EXPECT_FALSE(load_state_file_moving_aside(path, corrupt, "state.json", "started afresh", parse, &set_aside));
    EXPECT_TRUE(set_aside.left_fault);
    EXPECT_FALSE(set_aside.moved_fault);
  }
  EXPECT_EQ(warnings_and_errors(log), 1u) << log.text();
  EXPECT_THAT(log.text(), HasSubstr("could not be moved aside"));
  std::filesystem::remove_all(corrupt);
  EXPECT_TRUE(load_state_file_moving_aside(path, corrupt, "state.json", "started afresh", parse));
  EXPECT_EQ(warnings_and_errors(log), 2u) << log.text();
  forget_state_writes();
}

struct RealFault {
  const char* name;
  int expected_errno;
};

class StateWritesOnDisk : public ::testing::TestWithParam<RealFault> {
 protected:
  StateWritesOnDisk() { forget_state_writes(); }
  ~StateWritesOnDisk() override { forget_state_writes(); }
};

TEST_P(StateWritesOnDisk, AStateFileOnARefusingFolderIsHeldAndReadBack) {
  testing::TempDir dir{"velk-state-disk"};
  const auto folder = dir / "runtime";
  auto tmpfs = testing::ScopedMount::tmpfs(folder, 1);
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.failure();
  const auto path = folder / "state.json";
  ASSERT_EQ(write_state_json_text(path, "{\"n\": 1}"), StateWrite::Written);

  std::optional<testing::ScopedMount> read_only;
  if (GetParam().expected_errno == ENOSPC) {
    ASSERT_TRUE(testing::ScopedMount::fill(folder));
  } else {
    read_only.emplace(testing::ScopedMount::read_only_bind(folder, folder));
    if (!read_only->mounted()) GTEST_SKIP() << read_only->failure();
  }
  testing::LogCapture log;
  for (int i = 2; i < 20; ++i) {
    ASSERT_EQ(write_state_json_text(path, "{\"n\": " + std::to_string(i) + "}"), StateWrite::Held);
  }
  ASSERT_EQ(state_write_faults().size(), 1u);
  EXPECT_EQ(state_write_faults()[0].error_number, GetParam().expected_errno);
  EXPECT_EQ(warnings_and_errors(log), 1u) << log.text();
  // Loads see the latest text; the file keeps the last one written.
  EXPECT_EQ(read_state_text_if_present(path).value(), "{\"n\": 19}");
  EXPECT_EQ(common::read_utf8_file(path).value(), "{\"n\": 1}");
  // Nothing was left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, GetParam().expected_errno == ENOSPC ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, StateWritesOnDisk,
                         ::testing::Values(RealFault{"Full", ENOSPC}, RealFault{"ReadOnly", EROFS}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::daemon::foundation
