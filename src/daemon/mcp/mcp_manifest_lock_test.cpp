// The refresh job and the sync's repair against one manifest: both take its state-file lock, the
// refresh only around the writes the repair meets, the repair (on the tick) for a moment at most.
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/foundation/state_file_lock.h"
#include "daemon/mcp/mcp_repair.h"
#include "daemon/mcp/mcp_test_support.h"
#include "testing/log_capture.h"
#include "testing/thread_waits.h"

namespace velk::daemon::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

// Far past what a busy host needs for a few small file writes; only a call that waits for the
// lock held below takes it.
constexpr auto kFinishes = 60s;

ServerSpec required_server(std::string skill) {
  return ServerSpec{.id = "velk-attested-context",
                    .name = "velk attested context",
                    .secret = "sk-attested-secret",
                    .is_required = true,
                    .skill_name = std::move(skill)};
}

// A refresh is replacing the configuration (the test holds the manifest's lock as the refresh does
// while it writes): the repair does not wait for it, writes nothing and says so; once the refresh
// is done, the next repair does its work.
TEST(McpManifestLock, TheRepairLeavesItsWorkForLaterWhileARefreshHoldsTheManifest) {
  ScratchDevice device;
  const ManagedMcpLayout layout = device.layout();
  ASSERT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({required_server("velk-context")})));
  fs::remove(layout.prompt_file("velk-context"));
  testing::LogCapture logs;

  std::unique_lock held(foundation::state_file_mutex(layout.manifest_path));
  auto repair = std::async(std::launch::async, [&] { return repair_managed_mcp_prompt_and_skill(device.setup_root()); });
  const bool returned = repair.wait_for(kFinishes) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(returned) << "the repair waited for the refresh";
  const auto left = repair.get();
  ASSERT_TRUE(left) << left.error().to_string();
  EXPECT_TRUE(left->left_for_later);
  EXPECT_TRUE(left->prompt_paths.empty());
  EXPECT_FALSE(fs::exists(layout.prompt_file("velk-context")));
  EXPECT_EQ(logs.count("Managed MCP prompt repair left for a later sync; the configuration is being replaced"), 1u)
      << logs.text();

  const auto repaired = repair_managed_mcp_prompt_and_skill(device.setup_root());
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_FALSE(repaired->left_for_later);
  EXPECT_EQ(repaired->prompt_paths, std::vector<std::string>{layout.prompt_file("velk-context").string()});
  EXPECT_TRUE(fs::exists(layout.prompt_file("velk-context")));
}

// A repair holds the manifest (the test holds its lock as the repair does while it writes the files
// of the manifest it read): a refresh writes its secret meanwhile, but neither the manifest nor the
// files the repair writes, and removes nothing, until the lock is given back.
TEST(McpManifestLock, ARefreshReplacesNothingTheRepairWritesWhileTheRepairHoldsTheManifest) {
  ScratchDevice device;
  const ManagedMcpLayout layout = device.layout();
  ASSERT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({required_server("velk-context")})));
  const std::string manifest_before = testing::read_file(layout.manifest_path);
  fs::remove(layout.secret_file("velk-attested-context"));

  std::unique_lock held(foundation::state_file_mutex(layout.manifest_path));
  std::atomic<pid_t> refresh_thread{0};
  std::atomic<bool> done{false};
  foundation::Result<fs::path> refreshed = foundation::fail_message("not run");
  std::thread refresh([&] {
    refresh_thread = static_cast<pid_t>(::gettid());
    refreshed = refresh_mcp_credential(device.setup_root(), refresh_payload({required_server("velk-context-v2")}));
    done = true;
  });
  // Past its secret, at the lock (or, were it not to take it, done).
  const auto deadline = std::chrono::steady_clock::now() + kFinishes;
  while (!done && !(fs::exists(layout.secret_file("velk-attested-context")) && refresh_thread != 0 &&
                    testing::thread_waits_on_a_futex(refresh_thread)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const bool finished_while_held = done;
  const std::string manifest_while_held = testing::read_file(layout.manifest_path);
  const bool new_skill_while_held = fs::exists(layout.skill_file("velk-context-v2"));
  const bool old_prompt_while_held = fs::exists(layout.prompt_file("velk-context"));
  held.unlock();
  refresh.join();

  EXPECT_FALSE(finished_while_held);
  EXPECT_EQ(manifest_while_held, manifest_before);
  EXPECT_FALSE(new_skill_while_held);
  EXPECT_TRUE(old_prompt_while_held);
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  EXPECT_EQ(files_below(device.runtime_root()), required_server_files("velk-context-v2"));
}

}  // namespace
}  // namespace velk::daemon::mcp
