// CPU time of the calling thread per signed cloud request against the fake cloud on loopback,
// beside a bare libcurl loop that sends the same request on a new handle each time. The fake
// cloud answers from its own threads, so its work is not counted.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/request_signing.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/request_signature.h"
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

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_BareCurlNewHandle(benchmark::State& state) {
  auto& f = fixture();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = f.config.api_base_url + f.path;
  const std::string body = "{}";
  // The same headers the daemon sends, made once.
  curl_slist* headers = nullptr;
  const std::vector<std::string> lines{"Accept: application/json", "Content-Type: application/json", "X-Velk-Device-Credential: " + f.credential,
        "X-Velk-Device-Signature: " + std::string(64, 'A'), "X-Velk-Device-Nonce: " + std::string(32, 'a'),
        "X-Velk-Device-Timestamp: 1700000000", "User-Agent: velk-daemon/0.1.0", "Expect:"};
  for (const auto& h : lines) {
    headers = curl_slist_append(headers, h.c_str());
  }
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 8000L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    if (code != CURLE_OK || status != 204) state.SkipWithError("bare request failed");
  }
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCurlNewHandle)->UseRealTime()->MinTime(3.0);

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
