#include "daemon/providers/provider_kinds.h"

#include <gtest/gtest.h>

namespace velk::daemon::providers {
namespace {

TEST(ProviderKinds, GatewayNamesMapOntoCanonicalKeys) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"  OpenAI ", kOpenAi},
      {"Custom OpenAI Compatible", kOpenAiCompatible},
      {"custom  openai compatible", std::nullopt},  // two blanks
      {"Ollama Cloud", kOllama},
      {"Azure OpenAI", kAzureOpenAi},
      {"google", kGoogle},
      {"gemini", std::nullopt},
      {"azure-foundry", std::nullopt},
      {"custom:velk-openai", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalize_gateway_provider_key(text), expected) << text;
  }
}

TEST(ProviderKinds, UnsupportedKindNamesTheTrimmedInput) {
  EXPECT_EQ(normalize_provider_kind("gemini").error().to_string(), "Unsupported provider kind 'gemini'.");
  EXPECT_EQ(normalize_provider_kind("  Foo ").error().to_string(), "Unsupported provider kind 'Foo'.");
  EXPECT_EQ(*normalize_provider_kind(" OpenAI "), "open-ai");
}

TEST(ProviderKinds, RuntimeIdsPerKind) {
  EXPECT_EQ(runtime_provider_id_for_kind(" OpenAI "), "custom:velk-openai");
  EXPECT_EQ(runtime_provider_id_for_kind("open-ai-compatible"), "custom:velk-openai-compatible");
  EXPECT_EQ(runtime_provider_id_for_kind("ollama"), "custom:velk-ollama");
  EXPECT_EQ(runtime_provider_id_for_kind("google"), "gemini");
  EXPECT_EQ(runtime_provider_id_for_kind("Azure OpenAI"), "azure-foundry");
  EXPECT_EQ(runtime_provider_id_for_kind("something else"), "custom:velk-openai");
}

TEST(ProviderKinds, EndpointInference) {
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string_view>>> cases = {
      {"http://127.0.0.1:11434/v1", kOllama},
      {"https://my-res.openai.azure.com/", kAzureOpenAi},
      {"https://my-res.cognitiveservices.azure.com/", kOpenAiCompatible},
      {"https://generativelanguage.googleapis.com/v1beta", kGoogle},
      {" HTTPS://API.OPENAI.COM/v1 ", kOpenAi},
      {"https://llm.example.net/v1", kOpenAiCompatible},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [endpoint, expected] : cases) {
    EXPECT_EQ(infer_provider_kind_from_endpoint(endpoint), expected) << endpoint.value_or("<none>");
  }
}

TEST(ProviderKinds, RuntimeIdsMapBack) {
  const std::vector<std::tuple<std::string, std::optional<std::string_view>, std::optional<std::string_view>>> cases = {
      {"custom:velk-openai", std::nullopt, kOpenAi},
      {"custom:velk-openai-compatible", std::nullopt, kOpenAiCompatible},
      {"custom:custom:velk-ollama", std::nullopt, kOllama},
      {"gemini", std::nullopt, kGoogle},
      {"azure-foundry", std::nullopt, kAzureOpenAi},
      {"Ollama-Cloud", std::nullopt, kOllama},
      {"custom:mine", std::nullopt, std::nullopt},
      {"custom:mine", "http://10.0.0.2:11434", kOllama},
      {"custom", std::nullopt, kOpenAiCompatible},
      {"custom", "https://api.openai.com/v1", kOpenAi},
      {"", "https://generativelanguage.googleapis.com", kGoogle},
      {"zzzzzz", std::nullopt, std::nullopt},  // six characters, unknown
      {"openai", std::nullopt, kOpenAi},
  };
  for (const auto& [id, endpoint, expected] : cases) {
    EXPECT_EQ(normalize_runtime_provider_key(id, endpoint), expected) << id;
  }
}

TEST(ProviderKinds, StringMapsAreTrimmedAndBlankPairsDropped) {
  const StringMap map{{" base_url ", " http://x "}, {"empty", "   "}, {"  ", "value"}, {"a", "1"}, {"a ", "2"}};
  const StringMap expected{{"base_url", "http://x"}, {"a", "2"}};
  EXPECT_EQ(normalize_string_map(map), expected);
}

TEST(ProviderKinds, PayloadEntriesGetRuntimeIdsWhateverWasSent) {
  const std::vector<SyncedProviderConfigEntry> sent{{{.kind = " OpenAI ",
                                                      .provider_id = "cloud-id",
                                                      .settings = {{" base_url", "http://h/v1 "}},
                                                      .secrets = {{"api_key", " sk "}},
                                                      .default_model = " gpt "}},
                                                    {{.kind = "Azure OpenAI"}}};
  auto entries = normalize_provider_config_entries(sent);
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], (ProviderConfigEntry{"open-ai", "custom:velk-openai", {{"base_url", "http://h/v1"}},
                                                {{"api_key", "sk"}}, "gpt"}));
  EXPECT_EQ((*entries)[1].kind, "azure-open-ai");
  EXPECT_EQ((*entries)[1].provider_id, "azure-foundry");
}

TEST(ProviderKinds, OneUnsupportedKindFailsTheWholeList) {
  const std::vector<SyncedProviderConfigEntry> sent{{{.kind = "openai"}}, {{.kind = "gemini"}}};
  auto entries = normalize_provider_config_entries(sent);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().to_string(), "Unsupported provider kind 'gemini'.");
}

}  // namespace
}  // namespace velk::daemon::providers
