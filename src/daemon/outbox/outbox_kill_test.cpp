// A process killed with SIGKILL in the middle of queueing must leave an outbox file that reads,
// and that holds every entry whose queue call had returned.

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/outbox/outbox_file.h"
#include "testing/daemon_process.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::outbox {
namespace {

std::set<std::string> reported_job_ids(const std::string& out) {
  std::set<std::string> ids;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // A line cut by the kill has no newline and may be partial: only whole lines count.
    if (lines.eof()) break;
    if (line.starts_with("queued ")) ids.insert(line.substr(7));
  }
  return ids;
}

TEST(OutboxKillTest, FileSurvivesSigkillAtRandomMoments) {
  testing::TempDir dir;
  const std::filesystem::path outbox = dir / "runtime/cloud-outbox.json";
  const std::string planted = "planted-secret-4be1d0c9";
  std::mt19937 random(20261213);
  std::set<std::string> confirmed;
  constexpr int kRounds = 30;
  constexpr int kPerRound = 20;

  for (int round = 0; round < kRounds; ++round) {
    testing::DaemonProcess writer(std::filesystem::path(VELK_TESTING_BIN_DIR) / "outbox-writer");
    writer.args({outbox.string(), std::to_string(round * kPerRound), std::to_string(kPerRound), planted});
    writer.start();
    // Let it confirm a random number of entries, then kill it a random moment later.
    const std::size_t wait_lines = std::uniform_int_distribution<std::size_t>(0, kPerRound - 2)(random);
    ASSERT_TRUE(writer.wait_until(
        [&](const std::string& out, const std::string&) {
          return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= wait_lines;
        },
        std::chrono::seconds(30)))
        << writer.stderr_so_far();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    const testing::ProcessResult result = writer.stop(SIGKILL, std::chrono::milliseconds(0));
    testing::assert_no_secrets(result.out + result.err, {{"summary", planted}});

    const auto reported = reported_job_ids(result.out);
    confirmed.insert(reported.begin(), reported.end());

    const std::string text = std::filesystem::exists(outbox) ? testing::read_file(outbox) : std::string();
    if (confirmed.empty() && text.empty()) continue;
    const auto parsed = parse_cloud_outbox(text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error().text;
    std::set<std::string> stored;
    for (const auto& entry : parsed->entries) stored.insert(std::get<outbox_entry::JobStatus>(entry).job_id);
    for (const auto& id : confirmed) EXPECT_TRUE(stored.contains(id)) << "round " << round << " lost " << id;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(confirmed.size(), 0u);
}

}  // namespace
}  // namespace velk::daemon::outbox
