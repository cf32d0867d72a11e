#include "daemon/cloud/credential_exchange.h"

#include <gtest/gtest.h>

#include "daemon/cloud/device_registration.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::cloud {
namespace {

using testing::FakeCloud;
using testing::FakeCloudResponse;

const std::string kExchangeRoute(FakeCloud::kExchangeRoute);

class CredentialExchangeTest : public ::testing::Test {
 protected:
  CredentialExchangeTest() {
    config_.api_base_url = cloud_.base_url();
    config_.prototype_access_key = cloud_.prototype_access_key();
    config_.bridge_state_path = dir_ / "cloud-bridge-state.json";
    config_.request_timeout = std::chrono::seconds(5);
  }

  // A device the fake registered, saved as the sync would save it.
  CloudBridgeState registered() {
    auto answer = post_register_device(config_, CloudRegistrationPayload{"SN-1", "dev", "On-device runtime", "0.1.0",
                                                                         "unknown", "unknown", 0, {}, {}});
    EXPECT_TRUE(answer);
    CloudBridgeState state;
    apply_registration_response(state, *answer);
    EXPECT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, state));
    return state;
  }

  CloudBridgeState on_disk() const { return *load_cloud_bridge_state(config_.bridge_state_path); }

  std::string exchange_answer(std::string_view credential) const {
    return R"({"deviceId":"d","deviceCredential":")" + std::string(credential) +
           R"(","credentialHeaderName":"X-Velk-Device-Credential","issuedAtIso":"2024-01-01T00:00:00Z"})";
  }

  FakeCloud cloud_;
  testing::TempDir dir_;
  foundation::CloudSyncConfig config_;
};

TEST_F(CredentialExchangeTest, ExchangeStoresAndSavesTheCredentialAndKeepsTheToken) {
  CloudBridgeState state = registered();
  state.last_error = "earlier failure";
  const std::string token = *state.claim_token;
  testing::LogCapture logs;
  auto exchanged = exchange_device_credential_if_possible(config_, state);
  ASSERT_TRUE(exchanged) << exchanged.error().to_string();
  EXPECT_TRUE(*exchanged);
  ASSERT_TRUE(state.device_credential);
  EXPECT_EQ(state.credential_header_name, "X-Velk-Device-Credential");
  EXPECT_EQ(state.claim_state, "claimed");
  EXPECT_FALSE(state.last_error);
  EXPECT_EQ(state.claim_token, token);
  EXPECT_EQ(on_disk(), state);

  const auto request = cloud_.requests_on(kExchangeRoute).at(0);
  EXPECT_EQ(request.body, R"({"claimToken":")" + token + R"("})");
  EXPECT_EQ(request.path, *state.credential_exchange_path);
  EXPECT_FALSE(request.header("X-Velk-Prototype-Access"));
  EXPECT_FALSE(request.header("X-Velk-Device-Signature"));
  EXPECT_EQ(request.header("User-Agent"), "velk-daemon/0.1.0");
  std::vector<std::string> names;
  for (const auto& name : request.header_names()) {
    if (name == "Accept" || name == "Content-Type" || name.starts_with("X-Velk") || name == "User-Agent") {
      names.push_back(name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Type", "User-Agent"}));
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  testing::assert_no_secrets(logs.text(), {{"claim token", token}, {"credential", *state.device_credential}});
}

TEST_F(CredentialExchangeTest, NothingToExchangeOrARefusalLeavesTheStateAlone) {
  CloudBridgeState empty;
  EXPECT_EQ(exchange_device_credential_if_possible(config_, empty), false);
  EXPECT_EQ(cloud_.request_count(kExchangeRoute), 0u);

  for (int status : {401, 403}) {
    CloudBridgeState state = registered();
    state.last_error = "kept";
    ASSERT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, state));
    const CloudBridgeState before = state;
    cloud_.script(kExchangeRoute, FakeCloudResponse::json(status, R"({"error":"no"})"));
    EXPECT_EQ(exchange_device_credential_if_possible(config_, state), false) << status;
    EXPECT_EQ(state, before);
    EXPECT_EQ(on_disk(), before);
  }
}

TEST_F(CredentialExchangeTest, OtherFailuresAreErrorsThatNeverShowTheCredential) {
  CloudBridgeState state = registered();
  const CloudBridgeState before = state;
  const std::string url = config_.api_base_url + *state.credential_exchange_path;
  struct Case {
    FakeCloudResponse response;
    std::string starts;
    std::string ends;
  };
  const std::vector<Case> cases = {
      {FakeCloudResponse::json(500, "oops"), "cloud request to " + url + " returned HTTP 500: oops", ""},
      {FakeCloudResponse::json(200, R"({"deviceId":"d","deviceCredential":"cred-planted-1")"),
       "failed to decode cloud response from " + url + " (HTTP 200): strict error: ", "; body[:200]: <redacted>"},
      {FakeCloudResponse::json(200, R"("cred-planted-1")"),
       "failed to decode cloud response from " + url + " (HTTP 200): strict error: invalid type: string",
       "; body[:200]: <redacted>"},
      {FakeCloudResponse::empty(204), "cloud request to " + url + " returned HTTP 204 with an empty body", ""},
      {FakeCloudResponse::redirect(307, "http://localhost:" + std::to_string(cloud_.port()) + "/elsewhere"),
       "cloud request to " + url + " failed: ", ""},
  };
  for (const auto& c : cases) {
    cloud_.script(kExchangeRoute, c.response);
    auto result = exchange_device_credential_if_possible(config_, state);
    ASSERT_FALSE(result);
    const std::string text = result.error().to_string();
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    EXPECT_TRUE(text.ends_with(c.ends)) << text;
    testing::assert_no_secrets(text, {"cred-planted-1", *state.claim_token});
    EXPECT_EQ(state, before);
    EXPECT_EQ(on_disk(), before);
  }
}

TEST_F(CredentialExchangeTest, ASameOriginRedirectIsFollowed) {
  CloudBridgeState state = registered();
  cloud_.add_credential("cred-after-redirect");
  cloud_.script(kExchangeRoute, FakeCloudResponse::redirect(307, cloud_.base_url() + "/moved/exchange"));
  cloud_.script("POST /moved/exchange", FakeCloudResponse::json(200, exchange_answer("cred-after-redirect")));
  EXPECT_EQ(exchange_device_credential_if_possible(config_, state), true);
  EXPECT_EQ(state.device_credential, "cred-after-redirect");
  EXPECT_EQ(cloud_.requests().back().body, R"({"claimToken":")" + *state.claim_token + R"("})");
}

TEST_F(CredentialExchangeTest, AbsoluteExchangeUrlsMustBeHttpsOrTheCloudsOwnOrigin) {
  CloudBridgeState state = registered();
  // The cloud's own origin, written out in full.
  state.credential_exchange_path = cloud_.base_url() + "/api/v1/devices/" + *state.device_id + "/credentials/exchange";
  EXPECT_EQ(exchange_device_credential_if_possible(config_, state), true);
  EXPECT_EQ(cloud_.request_count(kExchangeRoute), 1u);

  // Another host over plain http: refused before anything is sent.
  CloudBridgeState other = registered();
  other.credential_exchange_path = "http://localhost:" + std::to_string(cloud_.port()) + "/steal";
  auto refused = exchange_device_credential_if_possible(config_, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "claim-token exchange to http://localhost refused: not https and not the cloud's own origin");
  EXPECT_EQ(cloud_.requests().back().route, "POST /api/v1/devices/register");

  struct UrlCase {
    std::string base;
    std::string path;
    std::string expected;  // the URL, or the refusal text
  };
  const std::vector<UrlCase> cases = {
      {"http://cloud.test", "https://exchange.example/x", "https://exchange.example/x"},
      {"http://cloud.test:8080", "http://cloud.test:8080/x", "http://cloud.test:8080/x"},
      {"http://cloud.test", "/api/v1/devices/d 1/x", "http://cloud.test/api/v1/devices/d%201/x"},
      {"https://cloud.test", "/x", "https://cloud.test/x"},
      {"http://cloud.test:8080", "http://cloud.test:9090/x",
       "claim-token exchange to http://cloud.test refused: not https and not the cloud's own origin"},
      {"https://cloud.test", "http://cloud.test/x",
       "claim-token exchange to http://cloud.test refused: not https and not the cloud's own origin"},
      {"http://cloud.test", ".evil.test/x",
       "claim-token exchange to http://cloud.test.evil.test refused: not https and not the cloud's own origin"},
      {"http://cloud.test", "http://user:pw@evil.test/x",
       "claim-token exchange to http://evil.test refused: not https and not the cloud's own origin"},
  };
  for (const auto& c : cases) {
    auto url = credential_exchange_url(c.base, c.path);
    EXPECT_EQ(url ? *url : url.error().to_string(), c.expected) << c.base << " + " << c.path;
  }
}

TEST_F(CredentialExchangeTest, ReloadTakesOnlyADifferentCredentialAndItsClaimFields) {
  CloudBridgeState file;
  file.device_id = "dev-file";
  file.claim_state = "claimed";
  file.claim_token = "tok-file";
  file.credential_exchange_path = "/file/path";
  file.device_credential = "cred-file";
  file.credential_header_name = "X-File";
  file.registered_at_unix = 99;
  ASSERT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, file));

  CloudBridgeState copy;
  copy.device_id = "dev-copy";
  copy.registered_at_unix = 1;
  EXPECT_EQ(reload_device_credential_from_shared_state(config_, copy), true);
  CloudBridgeState expected = copy;
  expected.claim_state = "claimed";
  expected.claim_token = "tok-file";
  expected.credential_exchange_path = "/file/path";
  expected.device_credential = "cred-file";
  expected.credential_header_name = "X-File";
  EXPECT_EQ(copy, expected);

  EXPECT_EQ(reload_device_credential_from_shared_state(config_, copy), false);  // the same one

  file.device_credential.reset();
  ASSERT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, file));
  EXPECT_EQ(reload_device_credential_from_shared_state(config_, copy), false);
  EXPECT_EQ(copy, expected);

  // An unparsable file is moved aside and holds no credential.
  testing::write_file(config_.bridge_state_path, "not json");
  EXPECT_EQ(reload_device_credential_from_shared_state(config_, copy), false);
  // A file that cannot be read is the load's error.
  std::filesystem::remove(config_.bridge_state_path);
  std::filesystem::create_directories(config_.bridge_state_path);
  EXPECT_FALSE(reload_device_credential_from_shared_state(config_, copy));
}

TEST_F(CredentialExchangeTest, ClearingDropsOnlyTheCredentialItHeld) {
  CloudBridgeState state = registered();
  state.device_credential = "cred-old";
  state.credential_header_name = "X-Velk-Device-Credential";
  ASSERT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, state));
  CloudBridgeState copy = state;
  ASSERT_TRUE(clear_device_credential(config_, copy));
  EXPECT_FALSE(copy.device_credential);
  EXPECT_FALSE(copy.credential_header_name);
  EXPECT_EQ(copy.claim_token, state.claim_token);
  EXPECT_EQ(on_disk(), copy);

  // Another task saved a fresh credential meanwhile: it stays in the file.
  CloudBridgeState fresh = state;
  fresh.device_credential = "cred-fresh";
  ASSERT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, fresh));
  CloudBridgeState stale = state;
  ASSERT_TRUE(clear_device_credential(config_, stale));
  EXPECT_FALSE(stale.device_credential);
  EXPECT_EQ(on_disk().device_credential, "cred-fresh");
}

}  // namespace
}  // namespace velk::daemon::cloud
