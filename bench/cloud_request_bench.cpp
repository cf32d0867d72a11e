// CPU time of the calling thread per signed cloud request against the fake cloud on loopback,
// beside the same request through the HTTP client alone, unsigned. The fake cloud answers from
// its own threads, so its work is not counted.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/request_signing.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/http_client.h"
#include "daemon/foundation/request_signature.h"
#include "daemon/foundation/version.h"
#include "testing/fake_cloud.h"

namespace {

using velk::daemon::cloud::CloudEndpointId;
using velk::daemon::cloud::cloud_endpoint;
using velk::daemon::cloud::fill_path_template;

struct Fixture {
  velk::testing::FakeCloud cloud;
  std::string credential;
  velk::daemon::foundation::CloudSyncConfig config;
  std::string path;
  Fixture() {
    cloud.set_verify_signatures(false);  // the device side alone is measured
    credential = cloud.issue_credential();
    config.api_base_url = cloud.base_url();
    config.request_timeout = std::chrono::seconds(8);
    // The shell bridge's claim, the call made every 250 ms.
    path = fill_path_template(cloud_endpoint(CloudEndpointId::ShellSessionClaimNext).path_template,
                              {"dev-0123456789"});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SignedClaimRequest(benchmark::State& state) {
  auto& f = fixture();
  const auto body = velk::common::json::Value::object();
  for (auto _ : state) {
    auto result = velk::daemon::cloud::signed_request_json_or_none<velk::common::json::Value>(
        f.config, "POST", f.path, body, f.credential);
    if (!result) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedClaimRequest)->UseRealTime()->MinTime(3.0);

// The client alone: the same request with the same headers, unsigned.
void BM_ClientOnly(benchmark::State& state) {
  auto& f = fixture();
  const std::string signature(64, 'A');
  const std::string nonce(32, 'a');
  const std::vector<velk::daemon::foundation::HttpHeader> headers{
      {"Accept", "application/json"},       {"Content-Type", "application/json"},
      {"X-Velk-Device-Credential", f.credential}, {"X-Velk-Device-Signature", signature},
      {"X-Velk-Device-Nonce", nonce},       {"X-Velk-Device-Timestamp", "1700000000"},
      {"User-Agent", velk::daemon::foundation::kUserAgent}};
  for (auto _ : state) {
    auto response = velk::daemon::foundation::http_request({
        .method = "POST",
        .url = f.config.api_base_url + f.path,
        .headers = headers,
        .body = "{}",
        .timeout = std::chrono::seconds(8),
    });
    if (!response || response->head.status != 204) state.SkipWithError("plain request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientOnly)->UseRealTime()->MinTime(3.0);

// The signing work alone: hash, nonce, timestamp and HMAC.
void BM_SigningOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto hash = velk::daemon::foundation::sha256_hex_upper("{}");
    const auto nonce = velk::daemon::cloud::generate_nonce();
    const auto ts = velk::daemon::cloud::signed_request_timestamp_now();
    benchmark::DoNotOptimize(
        velk::daemon::foundation::compute_request_signature(f.credential, "POST", f.path, hash, nonce, ts));
  }
}
BENCHMARK(BM_SigningOnly);

}  // namespace

BENCHMARK_MAIN();
