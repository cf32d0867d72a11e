// Calls made with the device credential from several tasks at once, and on the blocking runner:
// the claim token is spent once, a tick never waits on another task's exchange, and the state
// comes back to the caller.
#include "daemon/cloud/device_authenticated_call.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <utility>
#include <stdexcept>
#include <thread>

#include "daemon/cloud/device_authenticated_call_test_support.h"
#include "daemon/foundation/tick_work.h"
#include "testing/fake_cloud.h"

namespace velk::daemon::cloud {
namespace {

using testing::FakeCloudResponse;
using test_support::AuthenticatedCallTest;
using test_support::kDeviceExchangeRoute;
using test_support::kNewCredential;
using test_support::kOldCredential;

TEST_F(AuthenticatedCallTest, TwoTasksWithoutCredentialSpendTheClaimTokenOnce) {
  device(std::nullopt);
  script_exchange(kNewCredential);
  // The exchange is slow, so the second task asks while the first one waits for its answer.
  FakeCloudResponse slow = FakeCloudResponse::json(200, R"({"deviceId":"device-1","deviceCredential":")" +
                                                            kNewCredential +
                                                            R"(","credentialHeaderName":"X-Velk-Device-Credential",)"
                                                            R"("issuedAtIso":"2024-01-01T00:00:00Z"})");
  slow.delay_before_headers = std::chrono::milliseconds(500);
  cloud_.clear_requests();
  cloud_.answer_when(kDeviceExchangeRoute, [&](const testing::FakeCloudRequest&) { return std::optional(slow); });
  std::array<CloudBridgeState, 2> copies{device(std::nullopt), device(std::nullopt)};
  std::array<std::optional<std::string>, 2> used;
  std::array<bool, 2> ok{};
  std::vector<std::thread> tasks;
  for (std::size_t i = 0; i < 2; ++i) {
    tasks.emplace_back([&, i] {
      auto result = device_authenticated_cloud_call(config_, copies[i], [&](const std::string& credential) {
        used[i] = credential;
        return post_report(credential);
      });
      ok[i] = result.has_value();
    });
  }
  for (auto& task : tasks) task.join();
  EXPECT_EQ(exchange_count(), 1u);
  EXPECT_TRUE(ok[0] && ok[1]);
  EXPECT_EQ(used[0], kNewCredential);
  EXPECT_EQ(used[1], kNewCredential);
}

// A job obtains the device's first credential and the cloud holds the exchange's answer: the tick's
// calls (its report, its own exchange) wait on that job only a moment, are left for a later tick,
// and the claim token is spent once.
TEST_F(AuthenticatedCallTest, TheTicksCallsWaitOnNoOtherTasksExchange) {
  script_exchange(kNewCredential);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> arrived;
  std::atomic<bool> told{false};
  cloud_.on_request([&](const testing::FakeCloudRequest& request) {
    if (request.route != kDeviceExchangeRoute) return;
    if (!told.exchange(true)) arrived.set_value();
    released.wait();
  });
  const CloudBridgeState without = device(std::nullopt);
  CloudBridgeState job_copy = without;
  bool job_ok = false;
  std::thread job([&] {
    job_ok = device_authenticated_cloud_call(config_, job_copy, [&](const std::string& credential) {
               return post_report(credential);
             }).has_value();
  });
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  auto tick = std::async(std::launch::async, [&] {
    const foundation::TickWorkScope tick_work;
    CloudBridgeState post_copy = without;
    auto posted = device_authenticated_cloud_call(config_, post_copy,
                                                  [&](const std::string& credential) { return post_report(credential); });
    CloudBridgeState sync_copy = without;
    auto obtained = obtain_first_device_credential(config_, sync_copy);
    return std::pair(posted ? std::string("posted") : posted.error().to_string(),
                     obtained ? std::string("obtained") : obtained.error().to_string());
  });
  const bool returned = tick.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  job.join();
  cloud_.on_request(nullptr);
  ASSERT_TRUE(returned) << "the tick waited for the job's exchange";
  const std::string left = "another task is obtaining the device credential; the call is left for a later tick";
  EXPECT_EQ(tick.get(), std::pair(left, left));
  EXPECT_TRUE(job_ok);
  EXPECT_EQ(exchange_count(), 1u);
  EXPECT_EQ(telemetry_count(), 1u);  // the job's
}

TEST_F(AuthenticatedCallTest, StateCallsRunOnTheBlockingRunnerAndHandBackTheState) {
  CloudBridgeState state = device(kOldCredential);  // rejected: the call exchanges for a new one
  script_exchange(kNewCredential);
  BlockingRunner on_thread = [](std::function<void()> work) { std::thread(std::move(work)).join(); };
  auto result = run_blocking_cloud_state_call(on_thread, config_, state, [&](const std::string& credential) {
    return post_report(credential);
  });
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->value.device_id, "device-1");
  EXPECT_EQ(result->state.device_credential, kNewCredential);
  EXPECT_EQ(state.device_credential, kOldCredential);  // the caller's own copy was moved in, not changed
  // The exchanged credential is handed back with the state and saved to the shared file, where
  // the other tasks find it.
  const auto shared = load_cloud_bridge_state(config_.bridge_state_path);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->device_credential, kNewCredential);

  auto unit = run_blocking_cloud_state_call(on_thread, config_, result->state,
                                            [](const std::string&) -> CloudResult<void> { return {}; });
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->state.device_credential, kNewCredential);

  BlockingRunner broken = [](std::function<void()>) { throw std::runtime_error("pool is shut down"); };
  auto refused = run_blocking_cloud_state_call(broken, config_, state,
                                               [](const std::string&) -> CloudResult<void> { return {}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "blocking cloud call task join error: pool is shut down");

  auto panicked = run_blocking_cloud_state_call(on_thread, config_, result->state,
                                                [](const std::string&) -> CloudResult<void> {
                                                  throw std::logic_error("bad state");
                                                });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().to_string(), "blocking cloud call task join error: bad state");
}

}  // namespace
}  // namespace velk::daemon::cloud
