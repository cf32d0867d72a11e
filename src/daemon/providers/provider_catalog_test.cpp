#include "daemon/providers/provider_catalog.h"

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/text.h"
#include "daemon/providers/provider_kinds.h"
#include "daemon/providers/provider_test_support.h"
#include "testing/fake_catalog.h"
#include "testing/log_capture.h"
#include "testing/secret_scan.h"

namespace velk::daemon::providers {
namespace {

using namespace std::chrono_literals;
using velk::testing::CatalogStyle;
using velk::testing::FakeCatalog;
using velk::testing::FakeCatalogResponse;
using test::entry;

constexpr auto kTimeout = 5s;

std::vector<std::string> header_names_after_fixed(const velk::testing::FakeCatalogRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  return names;
}

class CatalogRefresh : public ::testing::Test {
 protected:
  CatalogRefresh() : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))) {}
  FakeCatalog catalog_;
  foundation::ManualClock clock_;
  foundation::ScopedClock scoped_{clock_};
};

struct KindCase {
  std::string kind;
  std::string path;
  CatalogStyle style;
  std::string key_header;
  std::string key_value;
};

TEST_F(CatalogRefresh, EachKindRequestsItsEndpointWithItsKeyHeaderAndParsesTheAnswer) {
  const std::vector<KindCase> cases = {
      {.kind = "open-ai", .path = "/v1/models", .style = CatalogStyle::OpenAi, .key_header = "Authorization",
       .key_value = "Bearer sk-openai"},
      {.kind = "open-ai-compatible", .path = "/compat/v1/models", .style = CatalogStyle::OpenAi,
       .key_header = "Authorization", .key_value = "Bearer sk-compat"},
      {.kind = "ollama", .path = "/ollama/v1/models", .style = CatalogStyle::Ollama, .key_header = "Authorization",
       .key_value = "Bearer sk-ollama"},
      {.kind = "google", .path = "/v1beta/models", .style = CatalogStyle::Google, .key_header = "x-goog-api-key",
       .key_value = "g-key"},
      {.kind = "azure-open-ai", .path = "/openai/deployments", .style = CatalogStyle::Azure, .key_header = "api-key",
       .key_value = "az-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    catalog_.clear_requests();
    catalog_.serve_models(c.path, c.style, {"zeta", "Alpha", "beta", "zeta"});
    StringMap settings;
    std::string key = c.key_value.starts_with("Bearer ") ? c.key_value.substr(7) : c.key_value;
    if (c.kind == "azure-open-ai") {
      settings = {{"endpoint", catalog_.base_url() + "//"}, {"api_version", " 2024-10-21 "}};
    } else {
      settings = {{"base_url", catalog_.base_url() + c.path.substr(0, c.path.size() - 7) + "/"}};
    }
    ProviderConfigSyncState state;
    state.providers.push_back(entry(c.kind, settings, key));
    refresh_provider_catalogs(state, kTimeout);

    const auto requests = catalog_.requests_on(c.path);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    if (c.kind == "azure-open-ai") {
      EXPECT_EQ(request.query, "api-version=2024-10-21");
    }
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "velk-daemon/0.1.0");
    EXPECT_EQ(request.header(c.key_header), c.key_value);
    // One key header only, and none of the other kinds'.
    int key_headers = 0;
    for (const auto& name : header_names_after_fixed(request)) {
      for (const char* known : {"authorization", "x-goog-api-key", "api-key"}) {
        if (foundation::ascii_lower(name) == known) ++key_headers;
      }
    }
    EXPECT_EQ(key_headers, 1);

    ASSERT_EQ(state.catalogs.size(), 1u);
    const auto& result = state.catalogs[0];
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.models, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
    EXPECT_EQ(result.api_key_state, "saved");
    EXPECT_EQ(result.models_refreshed_at_unix, 1'700'000'000u);
    EXPECT_EQ(result.models_refreshed_at_iso, "2023-11-14T22:13:20Z");
    EXPECT_EQ(result.endpoint_label, c.kind == "azure-open-ai" ? settings.at("endpoint") : settings.at("base_url"));
  }
}

TEST_F(CatalogRefresh, NoKeyNoKeyHeaderAndAzureWithoutVersion) {
  catalog_.serve_models("/openai/deployments", CatalogStyle::Azure, {"d"});
  catalog_.serve_models("/v1/models", CatalogStyle::OpenAi, {"m"});
  ProviderConfigSyncState state;
  state.providers.push_back(entry("azure-open-ai", {{"endpoint", catalog_.base_url()}}));
  state.providers.push_back(entry("open-ai-compatible", {{"base_url", catalog_.base_url() + "/v1"}}));
  refresh_provider_catalogs(state, kTimeout);
  const auto azure = catalog_.requests_on("/openai/deployments");
  ASSERT_EQ(azure.size(), 1u);
  EXPECT_EQ(azure[0].target, "/openai/deployments?api-version=");
  EXPECT_FALSE(azure[0].header("api-key"));
  const auto compat = catalog_.requests_on("/v1/models");
  ASSERT_EQ(compat.size(), 1u);
  EXPECT_FALSE(compat[0].header("Authorization"));
  ASSERT_EQ(state.catalogs.size(), 2u);
  EXPECT_EQ(state.catalogs[0].api_key_state, "missing");
  EXPECT_EQ(state.catalogs[1].api_key_state, "not-required");
}

TEST_F(CatalogRefresh, FailingProviderKeepsItsLastCatalogAndOthersRefresh) {
  catalog_.set_response("/broken/models", FakeCatalogResponse::json(500, "upstream down"));
  catalog_.serve_models("/v1/models", CatalogStyle::OpenAi, {"fresh"});
  ProviderConfigSyncState state;
  state.providers.push_back(entry("open-ai-compatible", {{"base_url", catalog_.base_url() + "/broken"}}, "new-key"));
  state.providers.push_back(entry("open-ai", {{"base_url", catalog_.base_url() + "/v1"}}, "k"));
  state.providers.push_back(entry("google", {{"base_url", catalog_.base_url() + "/nothing-here"}}));
  const ProviderCatalogState old{"open-ai-compatible", "http://old", "not-required", "2023-01-01T00:00:00Z",
                                 1672531200, {"old-model"}};
  state.catalogs = {old, {"stale-kind", "x", "saved", std::nullopt, std::nullopt, {"gone"}}};

  velk::testing::LogCapture logs;
  refresh_provider_catalogs(state, kTimeout);

  ASSERT_EQ(state.catalogs.size(), 3u);
  EXPECT_EQ(state.catalogs[0], old);  // label and key state as they were, too
  EXPECT_EQ(state.catalogs[1].models, std::vector<std::string>{"fresh"});
  // No catalog before: an empty one with the current label and key state, no refresh times.
  EXPECT_EQ(state.catalogs[2], (ProviderCatalogState{"google", catalog_.base_url() + "/nothing-here", "missing",
                                                     std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(logs.count("Unable to refresh provider model catalog; preserving the last known catalog snapshot"), 2u);
  EXPECT_TRUE(logs.contains("provider_kind=open-ai-compatible"));
  EXPECT_TRUE(logs.contains("returned HTTP 500: upstream down"));
}

TEST_F(CatalogRefresh, ErrorDetailMentioningAKeyIsRedacted) {
  catalog_.serve_models("/v1/models", CatalogStyle::OpenAi, {"m"});
  catalog_.require_header("/v1/models", "Authorization", "Bearer right");
  ProviderConfigSyncState state;
  state.providers.push_back(entry("open-ai", {{"base_url", catalog_.base_url() + "/v1"}}, "wrong-secret-value"));
  velk::testing::LogCapture logs;
  refresh_provider_catalogs(state, kTimeout);
  EXPECT_TRUE(logs.contains("detail=<redacted>"));
  velk::testing::assert_no_secrets(logs.text(), {"wrong-secret-value"});
}

TEST_F(CatalogRefresh, UnsupportedKindFailsWithoutARequest) {
  ProviderConfigSyncState state;
  state.providers.push_back(entry("gemini", {{"base_url", catalog_.base_url()}}));
  velk::testing::LogCapture logs;
  refresh_provider_catalogs(state, kTimeout);
  EXPECT_TRUE(catalog_.requests().empty());
  ASSERT_EQ(state.catalogs.size(), 1u);
  EXPECT_EQ(state.catalogs[0].kind, "gemini");
  EXPECT_TRUE(logs.contains("Unsupported provider kind 'gemini'."));
}

TEST_F(CatalogRefresh, SameOriginRedirectIsFollowedWithTheKey) {
  catalog_.script("/v1/models", FakeCatalogResponse::redirect(302, "/moved/models"));
  catalog_.serve_models("/moved/models", CatalogStyle::OpenAi, {"m"});
  auto models = fetch_provider_models(entry("open-ai", {{"base_url", catalog_.base_url() + "/v1"}}, "sk"), kTimeout);
  ASSERT_TRUE(models) << models.error().to_string();
  EXPECT_EQ(*models, std::vector<std::string>{"m"});
  const auto moved = catalog_.requests_on("/moved/models");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].header("Authorization"), "Bearer sk");
}

TEST_F(CatalogRefresh, CrossOriginRedirectIsRefusedWithoutSendingTheKey) {
  FakeCatalog elsewhere;
  elsewhere.serve_models("/v1/models", CatalogStyle::OpenAi, {"stolen"});
  for (const auto& [kind, header] : std::vector<std::pair<std::string, std::string>>{
           {"open-ai", "Authorization"}, {"google", "x-goog-api-key"}, {"azure-open-ai", "api-key"}}) {
    SCOPED_TRACE(kind);
    catalog_.clear_requests();
    const std::string path = kind == "azure-open-ai" ? "/openai/deployments" : "/v1/models";
    catalog_.set_response(path, FakeCatalogResponse::redirect(307, elsewhere.base_url() + "/v1/models"));
    StringMap settings = kind == "azure-open-ai" ? StringMap{{"endpoint", catalog_.base_url()}}
                                                 : StringMap{{"base_url", catalog_.base_url() + "/v1"}};
    auto models = fetch_provider_models(entry(kind, settings, "secret-key-1"), kTimeout);
    ASSERT_FALSE(models);
    EXPECT_NE(models.error().to_string().find("refused a redirect to another origin"), std::string::npos);
    EXPECT_EQ(catalog_.requests_on(path).size(), 1u);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A key from the cloud with a line break in it would otherwise become headers of its own.
TEST_F(CatalogRefresh, KeyWithALineBreakIsNotSent) {
  catalog_.serve_models("/v1/models", CatalogStyle::OpenAi, {"m"});
  for (const std::string& key : std::vector<std::string>{"sk-a\r\nX-Injected: 1", "sk-a\nX-Injected: 1", std::string("sk-a\0b", 6)}) {
    catalog_.clear_requests();
    auto models = fetch_provider_models(entry("open-ai", {{"base_url", catalog_.base_url() + "/v1"}}, key), kTimeout);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().to_string(), "Provider catalog request to " + catalog_.base_url() +
                                              "/v1/models failed: the Authorization header holds a control character");
    EXPECT_TRUE(catalog_.requests().empty());
  }
}

TEST(CatalogRedirectRule, OnlySameOriginOrHttpsUpgradeOnTheSameHost) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"http://127.0.0.1:11434/v1/models", "http://127.0.0.1:11434/api/models", true},
      {"http://api.example.com/v1/models", "https://api.example.com/v1/models", true},
      {"http://API.example.com/v1", "https://api.example.com:8443/v1", true},
      {"https://api.example.com/v1/models", "http://api.example.com/v1/models", false},
      {"https://api.example.com/v1/models", "https://api.example.com:444/v1/models", false},
      {"https://api.example.com/v1/models", "https://evil.example.com/v1/models", false},
      {"http://127.0.0.1:1/v1", "http://127.0.0.1:2/v1", false},
      {"https://api.example.com/v1", "ftp://api.example.com/v1", false},
      {"https://api.example.com/v1", "file:///etc/passwd", false},
  };
  for (const auto& [from, to, allowed] : cases) {
    EXPECT_EQ(catalog_redirect_allowed(from, to), allowed) << from << " -> " << to;
  }
}

TEST_F(CatalogRefresh, RedirectLoopStopsAfterFiveFollows) {
  catalog_.set_response("/loop/models", FakeCatalogResponse::redirect(302, "/loop/models"));
  auto body = http_get_body(catalog_.base_url() + "/loop/models", {}, kTimeout);
  ASSERT_FALSE(body);
  EXPECT_EQ(catalog_.requests_on("/loop/models").size(), 6u);
  EXPECT_NE(body.error().to_string().find("too many redirects"), std::string::npos);
}

TEST_F(CatalogRefresh, HttpFailuresAndUnsupportedSchemes) {
  catalog_.set_response("/long", FakeCatalogResponse::json(403, std::string(300, 'e')));
  auto refused = http_get_body(catalog_.base_url() + "/long", {}, kTimeout);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Provider catalog request to " + catalog_.base_url() +
                                             "/long returned HTTP 403: " + std::string(160, 'e') + "...");

  auto file = http_get_body("file:///etc/hostname", {}, kTimeout);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().to_string().starts_with("Provider catalog request to file:///etc/hostname failed: "));

  catalog_.script("/drop", FakeCatalogResponse::dropped());
  auto dropped = http_get_body(catalog_.base_url() + "/drop", {}, kTimeout);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().to_string().starts_with("Provider catalog request to " + catalog_.base_url() +
                                                        "/drop failed: "));
}

TEST_F(CatalogRefresh, BodyOverTenMebibytesIsAReadFailure) {
  catalog_.set_response("/huge", FakeCatalogResponse::json(200, std::string(kMaxCatalogBodyBytes + 1, ' ')));
  auto body = http_get_body(catalog_.base_url() + "/huge", {}, kTimeout);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().to_string().starts_with("Failed to read provider catalog from " + catalog_.base_url() +
                                                     "/huge: "));
}

TEST(CatalogParsing, DataArrayIds) {
  auto ids = parse_data_array_field_values(R"({"data":[{"id":" b "},{"id":"a"},{"id":"b"},{"object":"x"},{"id":7}]})");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_data_array_field_values(R"({"data":{}})").error().to_string(),
            "Provider catalog response did not contain a JSON 'data' array");
  EXPECT_EQ(parse_data_array_field_values("not json").error().kind(), foundation::DaemonError::Kind::Json);
}

TEST(CatalogParsing, GoogleModels) {
  auto names = parse_google_models(
      R"({"models":[{"name":"models/gemini-pro"},{"displayName":"Display Only"},{"name":7,"displayName":"x"},)"
      R"({"name":"models/"},{"name":"  "},{"other":1}]})");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"", "Display Only", "gemini-pro", "x"}));
  EXPECT_EQ(parse_google_models(R"({"data":[]})").error().to_string(),
            "Google catalog response did not contain a JSON 'models' array");
}

TEST(CatalogRules, EndpointLabelsAndKeyStates) {
  EXPECT_EQ(provider_endpoint_label(entry("open-ai", {})), "https://api.openai.com/v1");
  EXPECT_EQ(provider_endpoint_label(entry("google", {})), "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_EQ(provider_endpoint_label(entry("ollama", {})), "http://127.0.0.1:11434/v1");
  EXPECT_EQ(provider_endpoint_label(entry("ollama", {{"provider", " OLLAMA-CLOUD "}})), "https://ollama.com/v1");
  EXPECT_EQ(provider_endpoint_label(entry("azure-open-ai", {{"base_url", "x"}})), "");
  EXPECT_EQ(provider_endpoint_label(entry("open-ai-compatible", {{"base_url", " http://h/ "}})), "http://h/");
  EXPECT_EQ(provider_endpoint_label(entry("unknown", {})), "https://api.openai.com/v1");

  EXPECT_TRUE(is_ollama_cloud({{"provider", " OLLAMA-CLOUD "}}));
  EXPECT_FALSE(is_ollama_cloud({{"provider", "ollama-cloud-2"}}));
  EXPECT_EQ(provider_api_key_state(entry("ollama", {{"provider", "ollama-cloud"}})), "missing");
  EXPECT_EQ(provider_api_key_state(entry("ollama", {})), "not-required");
  EXPECT_EQ(provider_api_key_state(entry("open-ai-compatible", {})), "not-required");
  EXPECT_EQ(provider_api_key_state(entry("google", {}, "  ")), "missing");
  EXPECT_EQ(provider_api_key_state(entry("azure-open-ai", {}, "k")), "saved");
}

}  // namespace
}  // namespace velk::daemon::providers
