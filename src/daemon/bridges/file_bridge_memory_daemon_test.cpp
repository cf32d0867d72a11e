// The built velk-daemon in loop mode against the fake cloud: the memory its file bridge holds for
// transfers of 50 MiB, at their peak and once the bridge has gone on to its next claim.
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/bridges/file_bridge_daemon_test_support.h"
#include "daemon/foundation/base64.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/sanitizer_memory.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges {
namespace {

using namespace test_support;

// Waits until the daemon's bridge has sent a claim after `seen` claims: the pass before it has
// ended, and what it held is freed.
bool claims_again(const testing::FakeCloud& cloud, std::size_t seen) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (cloud.request_count(testing::kFileOperationClaimRoute) <= seen && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return cloud.request_count(testing::kFileOperationClaimRoute) > seen;
}

// A claim of write_file with contents already in Base64, built as text: the fake's JSON writer
// would take longer over 67 MB than the daemon.
std::string large_write_claim(const std::string& id, const fs::path& target, const std::string& contents_base64) {
  return R"({"operationId":")" + id + R"(","operation":"write_file","mode":"full","path":")" + target.string() +
         R"(","contentsBase64":")" + contents_base64 + "\"}";
}

class FileBridgeMemoryTest : public FileBridgeDaemonTest {
 protected:
  static constexpr std::size_t kFileBytes = 50 << 20;

  // Starts the daemon and lets its bridge run one small operation, so that what the first pass
  // sets up for good is there before anything is measured.
  void start_warm() {
    // Each completion posts 67 MB: no limit under test, and one a busy host must not reach.
    cloud_timeout_ = std::chrono::seconds(600);
    // Completions of downloads are 67 MB each; the fake keeps no more of them than it needs, and
    // so checks no signatures over them.
    cloud_.keep_request_bodies_up_to(4096);
    cloud_.set_verify_signatures(false);
    ASSERT_NO_FATAL_FAILURE(start(true));
    testing::script_file_operation(cloud_, full("l-0", "list_dir", work_.path().string()));
    ASSERT_EQ(completions(1).size(), 1u) << daemon_.stdout_so_far();
    ASSERT_TRUE(claims_again(cloud_, cloud_.request_count(testing::kFileOperationClaimRoute)));
  }

  // Queues one operation (a claim answer as text), waits for its completion and for the next
  // claim; false when either does not come.
  bool run_to_next_claim(std::string claim) {
    const std::size_t done = cloud_.request_count(testing::kFileOperationCompleteRoute);
    cloud_.script(std::string(testing::kFileOperationClaimRoute), testing::FakeCloudResponse::json(200, std::move(claim)));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (cloud_.request_count(testing::kFileOperationCompleteRoute) == done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    const auto posted = cloud_.requests_on(testing::kFileOperationCompleteRoute);
    if (posted.size() != done + 1) return false;
    EXPECT_THAT(posted.back().body, HasSubstr(R"({"state":"succeeded",)")) << posted.back().body.substr(0, 300);
    const bool claimed = claims_again(cloud_, cloud_.request_count(testing::kFileOperationClaimRoute));
    cloud_.clear_requests();
    return claimed;
  }
};

// A 50 MiB download is held once, as the text it is posted in: the daemon's peak resident memory
// grows by at most a quarter more than that text.
TEST_F(FileBridgeMemoryTest, ALargeDownloadRaisesThePeakByLittleMoreThanItsText) {
  ASSERT_NO_FATAL_FAILURE(start_warm());
  const fs::path file = work_.write("big.bin", std::string(kFileBytes, 'd'));
  const pid_t pid = daemon_.pid();
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // the peak starts again from here
  const double before_kib = testing::process_status_kib(pid, "VmRSS");
  ASSERT_TRUE(run_to_next_claim(testing::file_operation_json(full("d-1", "download_file", file.string()))))
      << daemon_.stdout_so_far();
  const double growth_kib = testing::process_status_kib(pid, "VmHWM") - before_kib;
  const double text_kib = static_cast<double>(foundation::base64_encoded_length(kFileBytes)) / 1024;
  EXPECT_LE(growth_kib, 1.25 * text_kib * testing::kSanitizerMemoryScale + testing::kSanitizerMemoryKib)
      << "peak growth " << growth_kib / 1024 << " MiB for a text of " << text_kib / 1024 << " MiB";
  daemon_.stop();
}

// Ten 50 MiB transfers, downloads and writes in turn, leave the daemon's anonymous memory within
// 8 MiB of what it held idle before them, as soon as the bridge has gone on to its next claim.
TEST_F(FileBridgeMemoryTest, MemoryGoesBackAfterTenLargeTransfers) {
  ASSERT_NO_FATAL_FAILURE(start_warm());
  const std::string bytes(kFileBytes, 'm');
  const fs::path file = work_.write("big.bin", bytes);
  const std::string text = foundation::base64_encode(bytes);
  const pid_t pid = daemon_.pid();
  const double idle_kib = testing::process_status_kib(pid, "RssAnon");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run_to_next_claim(testing::file_operation_json(full("d-" + std::to_string(i), "download_file",
                                                                    file.string()))))
        << daemon_.stdout_so_far();
    // A new file each time: one that already holds the bytes would not be written again.
    ASSERT_TRUE(run_to_next_claim(large_write_claim("w-" + std::to_string(i), work_ / ("copy-" + std::to_string(i)), text)))
        << daemon_.stdout_so_far();
  }
  const double after_kib = testing::process_status_kib(pid, "RssAnon");
  EXPECT_LE(after_kib - idle_kib, 8 * 1024 + testing::kSanitizerMemoryKib)
      << "RssAnon idle " << idle_kib << " KiB, after the transfers " << after_kib << " KiB";
  daemon_.stop();
}

}  // namespace
}  // namespace velk::daemon::bridges
