#include "daemon/gateway/runtime_selection.h"

#include <gtest/gtest.h>

namespace velk::daemon::gateway {
namespace {

using providers::ProviderConfigEntry;
using providers::ProviderConfigSyncState;

ProviderConfigEntry entry(std::string kind, std::optional<std::string> provider_id, std::string default_model) {
  ProviderConfigEntry e;
  e.kind = std::move(kind);
  e.provider_id = std::move(provider_id);
  e.default_model = std::move(default_model);
  return e;
}

ProviderConfigSyncState state_of(std::vector<ProviderConfigEntry> entries,
                                 std::optional<std::string> selected_provider = std::nullopt,
                                 std::optional<std::string> selected_model = std::nullopt) {
  ProviderConfigSyncState state;
  state.providers = std::move(entries);
  state.selected_provider = std::move(selected_provider);
  state.selected_model = std::move(selected_model);
  return state;
}

provisioner::InstallPlan plan_of(std::string kind) {
  provisioner::InstallPlan plan;
  plan.llm_provider = provisioner::LlmProviderPlan{std::move(kind), {}};
  return plan;
}


std::string not_configured(std::string_view provider) {
  return "Selected profile provider '" + std::string(provider) + "' is not configured on this Ondrel Agent.";
}
std::string not_provisioned(std::string_view provider, std::string_view active) {
  return "Selected profile provider '" + std::string(provider) +
         "' is not provisioned on this Ondrel Agent. The active device runtime is '" + std::string(active) +
         "' and cross-provider runtime switching is not supported yet.";
}

TEST(GatewayTurnRuntimeSelection, RulesAndEdgeCases) {
  const ProviderConfigSyncState two = state_of({entry("open-ai", std::nullopt, "gpt-4o"),
                                                entry("ollama", std::string("  custom:my-ollama "), " llama3 ")});
  const ProviderConfigSyncState blank_ids = state_of({entry("open-ai", std::nullopt, "gpt-4o"),
                                                      entry("ollama", std::string(" "), "  ")});
  const ProviderConfigSyncState empty_with_selected = state_of({}, std::string("Ollama"), std::string(""));
  const ProviderConfigSyncState empty = state_of({});
  const ProviderConfigSyncState selected_google =
      state_of({entry("open-ai", std::nullopt, "gpt-4o"), entry("google", std::nullopt, "gemini-pro")},
               std::string("google"), std::string("chosen"));
  const ProviderConfigSyncState selected_missing =
      state_of({entry("open-ai", std::nullopt, "gpt-4o")}, std::string("azure-open-ai"));
  const ProviderConfigSyncState duplicates =
      state_of({entry("ollama", std::string("first"), "a"), entry("ollama", std::string("second"), "b")});

  struct Case {
    std::string name;
    std::string provider;
    std::string model;
    std::optional<provisioner::InstallPlan> plan;
    std::optional<ProviderConfigSyncState> state;
    std::optional<GatewayTurnRuntimeSelection> selected;
    std::string rejection;
  };
  const std::vector<Case> cases = {
      {.name = "turn provider in capitals with a blank picks the matching entry's trimmed id and default model",
       .provider = "OLLAMA ", .state = two, .selected = GatewayTurnRuntimeSelection{"custom:my-ollama", "llama3"}},
      {.name = "blank id and default model: the kind's runtime id and no model", .provider = "ollama",
       .state = blank_ids, .selected = GatewayTurnRuntimeSelection{"custom:velk-ollama", std::nullopt}},
      {.name = "the turn's model wins, trimmed", .provider = "ollama", .model = "  qwen  ", .state = two,
       .selected = GatewayTurnRuntimeSelection{"custom:my-ollama", "qwen"}},
      {.name = "a provider the state lacks is rejected with its name as received", .provider = "google", .state = two,
       .rejection = not_configured("google")},
      {.name = "the state rejects even what the plan provisioned", .provider = " Google", .plan = plan_of("google"),
       .state = two, .rejection = not_configured(" Google")},
      {.name = "an empty list rejects every named provider", .provider = "open-ai", .model = "m",
       .state = empty_with_selected, .rejection = not_configured("open-ai")},
      {.name = "an empty list and no named provider: the selected provider, the empty selected model",
       .state = empty_with_selected, .selected = GatewayTurnRuntimeSelection{"custom:velk-ollama", ""}},
      {.name = "an empty list and nothing selected: the plan decides, and accepts", .model = "m",
       .plan = plan_of("ollama"), .state = empty, .selected = GatewayTurnRuntimeSelection{std::nullopt, "m"}},
      {.name = "an unknown name counts as none: the selected provider's entry, the selected model",
       .provider = "my-llm", .state = selected_google, .selected = GatewayTurnRuntimeSelection{"gemini", "chosen"}},
      {.name = "a selected provider without entry: the first entry", .state = selected_missing,
       .selected = GatewayTurnRuntimeSelection{"custom:velk-openai", "gpt-4o"}},
      {.name = "no selected provider: the first entry and its default model", .state = two,
       .selected = GatewayTurnRuntimeSelection{"custom:velk-openai", "gpt-4o"}},
      {.name = "two entries of one kind: the first", .provider = "ollama", .state = duplicates,
       .selected = GatewayTurnRuntimeSelection{"first", "a"}},
      {.name = "no state: another provider than the provisioned one", .provider = "open-ai", .plan = plan_of("ollama"),
       .rejection = not_provisioned("open-ai", "ollama")},
      {.name = "no state: the provisioned provider is accepted without a provider id", .provider = "Ollama",
       .model = " m ", .plan = plan_of("ollama"), .selected = GatewayTurnRuntimeSelection{std::nullopt, "m"}},
      {.name = "no state: an unknown name is accepted", .provider = "mystery", .plan = plan_of("ollama"),
       .selected = GatewayTurnRuntimeSelection{std::nullopt, std::nullopt}},
      {.name = "no state, no plan: accepted", .provider = "google", .model = "g",
       .selected = GatewayTurnRuntimeSelection{std::nullopt, "g"}},
      {.name = "no state, a plan without provider: accepted", .provider = "google", .plan = provisioner::InstallPlan{},
       .selected = GatewayTurnRuntimeSelection{std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    CloudGatewayTurn turn;
    turn.model_provider = c.provider;
    turn.model_name = c.model;
    const auto result = gateway_turn_runtime_selection(turn, c.plan, c.state);
    if (c.selected) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
      EXPECT_EQ(*result, *c.selected) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().to_string(), c.rejection) << c.name;
      EXPECT_EQ(result.error().kind(), foundation::DaemonError::Kind::Message) << c.name;
    }
  }
}

}  // namespace
}  // namespace velk::daemon::gateway
