#include "daemon/cloud/device_authenticated_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <utility>
#include <stdexcept>
#include <thread>

#include "common/json_record.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/foundation/tick_work.h"
#include "testing/cloud_routes.h"
#include "testing/bridge_state_file.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::cloud {
namespace {

// What these tests read of the cloud's answer to a posted report.
struct ReportAnswer {
  std::string device_id;
};

}  // namespace
}  // namespace velk::daemon::cloud

template <>
struct velk::common::json::Record<velk::daemon::cloud::ReportAnswer> {
  using R = velk::daemon::cloud::ReportAnswer;
  static constexpr std::string_view name = "ReportAnswer";
  static constexpr auto fields() { return std::tuple{field::required("deviceId", &R::device_id)}; }
};

namespace velk::daemon::cloud {
namespace {

using testing::FakeCloud;
using testing::FakeCloudResponse;

using velk::testing::kTelemetryRoute;
const std::string kDeviceExchangeRoute(FakeCloud::kExchangeRoute);
const std::string kClaimToken = "claim-token-planted-5150";
const std::string kOldCredential = "cred-old-planted-1";
const std::string kOtherCredential = "cred-other-planted-2";
const std::string kNewCredential = "cred-new-planted-3";

class AuthenticatedCallTest : public ::testing::Test {
 protected:
  AuthenticatedCallTest() {
    config_.api_base_url = cloud_.base_url();
    config_.prototype_access_key = cloud_.prototype_access_key();
    config_.bridge_state_path = dir_ / "runtime" / "cloud-bridge-state.json";
    config_.request_timeout = std::chrono::seconds(5);
  }

  ~AuthenticatedCallTest() override {
    testing::assert_no_secrets(logs_.text(), {{"claim token", kClaimToken},
                                              {"old credential", kOldCredential},
                                              {"other credential", kOtherCredential},
                                              {"new credential", kNewCredential}});
  }

  // A claimed device holding `credential`, saved to the shared file.
  CloudBridgeState device(std::optional<std::string> credential, std::optional<std::string> claim_state = "claimed",
                          bool with_token = true) {
    CloudBridgeState state;
    state.device_id = "device-1";
    state.device_name = "Kitchen";
    state.claim_code = "CLAIM-1";
    state.claim_state = std::move(claim_state);
    if (with_token) {
      state.claim_token = kClaimToken;
      state.credential_exchange_path = "/api/v1/devices/device-1/credentials/exchange";
    }
    state.device_credential = std::move(credential);
    if (state.device_credential) state.credential_header_name = "X-Velk-Device-Credential";
    state.registered_at_unix = 1700000000;
    state.last_registration_attempt_unix = 1700000000;
    EXPECT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, state));
    return state;
  }

  void script_exchange(const std::string& credential) {
    cloud_.add_credential(credential);
    cloud_.script(kDeviceExchangeRoute,
                  FakeCloudResponse::json(200, R"({"deviceId":"device-1","deviceCredential":")" + credential +
                                                   R"(","credentialHeaderName":"X-Velk-Device-Credential",)"
                                                   R"("issuedAtIso":"2024-01-01T00:00:00Z"})"));
  }

  // A signed report post, the call every test wraps.
  CloudResult<ReportAnswer> post_report(std::string_view credential) {
    return signed_request_json<ReportAnswer>(config_, "POST", "/api/v1/devices/device-1/telemetry",
                                             common::json::Value{{"health", "healthy"}}, credential);
  }

  foundation::Result<ReportAnswer> call(CloudBridgeState& state) {
    return device_authenticated_cloud_call(config_, state, [&](const std::string& credential) {
      credentials_used_.push_back(credential);
      return post_report(credential);
    });
  }

  std::string file() const { return testing::read_file(config_.bridge_state_path); }
  std::size_t telemetry_count() const { return cloud_.request_count(kTelemetryRoute); }
  std::size_t exchange_count() const { return cloud_.request_count(kDeviceExchangeRoute); }
  std::string rejected_text() const {
    return "cloud request to " + config_.api_base_url +
           R"(/api/v1/devices/device-1/telemetry returned HTTP 401: {"error":"unknown or revoked device credential"})";
  }

  testing::LogCapture logs_;
  FakeCloud cloud_;
  testing::TempDir dir_;
  foundation::CloudSyncConfig config_;
  std::vector<std::string> credentials_used_;
};

// The file of the claimed device that `device()` saves, with the credential it holds now.
std::string state_file(std::optional<std::string> credential, std::optional<std::string> header_name) {
  return testing::bridge_state_file({.device_id = "device-1",
                                     .device_name = "Kitchen",
                                     .claim_code = "CLAIM-1",
                                     .claim_state = "claimed",
                                     .claim_token = kClaimToken,
                                     .credential_exchange_path = "/api/v1/devices/device-1/credentials/exchange",
                                     .device_credential = std::move(credential),
                                     .credential_header_name = std::move(header_name),
                                     .registered_at_unix = 1700000000,
                                     .last_registration_attempt_unix = 1700000000});
}

// The file once the registration was cleared for `last_error`.
std::string cleared_file(std::string last_error) {
  return testing::bridge_state_file({.registered_at_unix = 1700000000,
                                     .last_registration_attempt_unix = 1700000000,
                                     .last_error = std::move(last_error)});
}

TEST_F(AuthenticatedCallTest, ASuccessfulCallSavesNothing) {
  cloud_.add_credential(kOldCredential);
  CloudBridgeState state = device(kOldCredential);
  const std::string before = file();
  auto answer = call(state);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->device_id, "device-1");
  EXPECT_EQ(file(), before);
  EXPECT_EQ(telemetry_count(), 1u);
  EXPECT_EQ(exchange_count(), 0u);
}

TEST_F(AuthenticatedCallTest, ErrorsThatAreNotRejectionsReturnAtOnce) {
  cloud_.add_credential(kOldCredential);
  CloudBridgeState state = device(kOldCredential);
  // Another task holds a newer credential in the file; it is not looked at.
  CloudBridgeState newer = state;
  newer.device_credential = kOtherCredential;
  ASSERT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, newer));
  for (auto response : {FakeCloudResponse::json(500, "HTTP 401 upstream"), FakeCloudResponse::dropped(),
                        FakeCloudResponse::json(200, "{}")}) {
    cloud_.script(std::string(kTelemetryRoute), response);
    auto result = call(state);
    ASSERT_FALSE(result);
    EXPECT_EQ(state.device_credential, kOldCredential);
  }
  EXPECT_EQ(telemetry_count(), 3u);
  EXPECT_EQ(exchange_count(), 0u);
  EXPECT_EQ(credentials_used_, std::vector<std::string>(3, kOldCredential));
}

TEST_F(AuthenticatedCallTest, RejectedThenReloadedThenRejectedThenExchangedSucceedsOnTheThirdCall) {
  CloudBridgeState state = device(kOldCredential);  // unknown to the cloud: 401
  // While the first call is in flight another task saves a credential the cloud also rejects.
  bool planted = false;
  cloud_.on_request([&](const testing::FakeCloudRequest& request) {
    if (request.route != kTelemetryRoute || planted) return;
    planted = true;
    CloudBridgeState other = *load_cloud_bridge_state(config_.bridge_state_path);
    other.device_credential = kOtherCredential;
    ASSERT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, other));
  });
  script_exchange(kNewCredential);

  auto answer = call(state);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(credentials_used_, (std::vector<std::string>{kOldCredential, kOtherCredential, kNewCredential}));
  EXPECT_EQ(telemetry_count(), 3u);
  EXPECT_EQ(exchange_count(), 1u);
  EXPECT_EQ(file(), state_file(kNewCredential, "X-Velk-Device-Credential"));
  EXPECT_EQ(state.device_credential, kNewCredential);
  EXPECT_TRUE(logs_.entries().empty()) << logs_.text();
}

TEST_F(AuthenticatedCallTest, ARejectedThirdCallReturnsItsOwnText) {
  CloudBridgeState state = device(kOldCredential);
  script_exchange(kNewCredential);
  cloud_.revoke_credential(kNewCredential);
  auto result = call(state);
  ASSERT_FALSE(result);
  // Reload found the same credential: no second call, then clear, exchange, last call.
  EXPECT_EQ(credentials_used_, (std::vector<std::string>{kOldCredential, kNewCredential}));
  EXPECT_EQ(result.error().to_string(), rejected_text());
  EXPECT_EQ(exchange_count(), 1u);
}

TEST_F(AuthenticatedCallTest, AnUnclaimedDeviceWithoutTokenEndsWithTheFirstRejectionAndNoCredential) {
  CloudBridgeState state = device(kOldCredential, "unclaimed", false);
  auto result = call(state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "cloud device credential was rejected and claim-token exchange did not return a fresh credential: " +
                rejected_text());
  auto on_disk = *load_cloud_bridge_state(config_.bridge_state_path);
  EXPECT_FALSE(on_disk.device_credential);
  EXPECT_FALSE(on_disk.credential_header_name);
  EXPECT_EQ(on_disk.device_id, "device-1");
  EXPECT_EQ(telemetry_count(), 1u);
  EXPECT_EQ(exchange_count(), 0u);
  EXPECT_TRUE(logs_.entries().empty());
}

TEST_F(AuthenticatedCallTest, AClaimedDeviceWhoseExchangeIsRefusedLosesItsRegistration) {
  CloudBridgeState state = device(kOldCredential);
  cloud_.script(kDeviceExchangeRoute, FakeCloudResponse::json(403, R"({"error":"claim token spent"})"));
  auto result = call(state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "cloud device credential was rejected and claim-token exchange did not return a fresh credential: " +
                rejected_text());
  EXPECT_EQ(file(), cleared_file("claimed-device credential rejected; clearing registration for re-registration"));
  EXPECT_FALSE(state.device_id);
  const auto entries = logs_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, foundation::log::Level::Warn);
  EXPECT_TRUE(entries[0].line.ends_with(
      "WARN velk_daemon: claimed device credential rejected and exchange failed; clearing registration for "
      "re-registration"))
      << entries[0].line;
  EXPECT_EQ(telemetry_count(), 1u);
  EXPECT_EQ(exchange_count(), 1u);
}

TEST_F(AuthenticatedCallTest, WithoutCredentialTheFileIsReadFirstThenTheTokenExchanged) {
  cloud_.add_credential(kOtherCredential);
  CloudBridgeState from_file = device(kOtherCredential);
  CloudBridgeState copy = from_file;
  copy.device_credential.reset();
  ASSERT_TRUE(call(copy));
  EXPECT_EQ(credentials_used_, std::vector<std::string>{kOtherCredential});
  EXPECT_EQ(exchange_count(), 0u);

  CloudBridgeState fresh = device(std::nullopt);
  script_exchange(kNewCredential);
  ASSERT_TRUE(call(fresh));
  EXPECT_EQ(credentials_used_.back(), kNewCredential);
  EXPECT_EQ(exchange_count(), 1u);
  EXPECT_EQ(file(), state_file(kNewCredential, "X-Velk-Device-Credential"));
}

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

TEST_F(AuthenticatedCallTest, NoCredentialAnywhereClearsOnlyAClaimedDevice) {
  struct Case {
    std::optional<std::string> claim_state;
    bool cleared;
  };
  const std::vector<Case> cases = {{"claimed", true},    {"CLAIMED", true},     {"Claimed", true},
                                   {" claimed", false},  {"claimed ", false},   {"unclaimed", false},
                                   {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim_state.value_or("<none>"));
    logs_.clear();
    CloudBridgeState state = device(std::nullopt, c.claim_state, false);
    const std::string before = file();
    auto result = call(state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "cloud device credential is unavailable and claim-token exchange did not return a fresh credential");
    if (c.cleared) {
      EXPECT_EQ(file(), cleared_file("claimed-device credential exchange failed; clearing registration for "
                                     "re-registration"));
      EXPECT_EQ(logs_.count("previously-claimed device lost credential exchange; clearing registration for "
                            "re-registration"),
                1u);
    } else {
      EXPECT_EQ(file(), before);
      EXPECT_EQ(state.device_id, "device-1");
      EXPECT_TRUE(logs_.entries().empty());
    }
  }
  EXPECT_EQ(telemetry_count(), 0u);
}

TEST_F(AuthenticatedCallTest, AFailingExchangeEndsTheCallWithoutClearing) {
  CloudBridgeState state = device(kOldCredential);
  const std::string url = config_.api_base_url + "/api/v1/devices/device-1/credentials/exchange";
  cloud_.script(kDeviceExchangeRoute, FakeCloudResponse::json(500, "exchange broke"));
  auto result = call(state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "cloud request to " + url + " returned HTTP 500: exchange broke");
  EXPECT_EQ(state.device_id, "device-1");
  EXPECT_EQ(file(), state_file(std::nullopt, std::nullopt));
}

// The disk refuses the cleared record: it is held, so the next sync of this process registers
// again rather than using the old identity, and the call says why it has no credential.
TEST_F(AuthenticatedCallTest, ARefusedSaveWhileClearingIsHeldForTheNextSync) {
  foundation::forget_state_writes();
  testing::write_file(dir_ / "blocker", "a file where a folder should be");
  config_.bridge_state_path = dir_ / "blocker" / "cloud-bridge-state.json";
  CloudBridgeState state;
  state.device_id = "device-1";
  state.claim_state = "claimed";
  auto result = call(state);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), ::testing::HasSubstr("did not return a fresh credential"));
  EXPECT_FALSE(state.device_id);  // the copy is cleared all the same
  EXPECT_EQ(telemetry_count(), 0u);
  auto reloaded = load_cloud_bridge_state(config_.bridge_state_path);
  foundation::forget_state_writes();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->device_id, std::nullopt);
  EXPECT_THAT(reloaded->last_error.value_or(""), ::testing::HasSubstr("clearing registration"));
}

TEST_F(AuthenticatedCallTest, CallsWithoutAValueWork) {
  cloud_.add_credential(kOldCredential);
  CloudBridgeState state = device(kOldCredential);
  foundation::Status done = device_authenticated_cloud_call(config_, state, [&](const std::string&) -> CloudResult<void> {
    return cloud_failure("cloud request to x failed: refused");
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "cloud request to x failed: refused");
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
