#include "daemon/health/setup_activation.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::daemon::health {
namespace {

struct Case {
  std::string name;
  std::optional<std::string> draft, progress;  // none: no file
  std::optional<std::uint64_t> draft_time;
  std::optional<SetupInstallState> state;
  std::vector<std::string> warning_prefixes;
};

TEST(LoadSetupActivationContext, Files) {
  const std::string kFields = "install progress artifact is missing required fields: ";
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {"draft time", R"({"updated_at_unix": 200, "other": [1]})", std::nullopt, 200, std::nullopt, {}},
      {"draft time as text", R"({"updated_at_unix": "200"})", std::nullopt, std::nullopt, std::nullopt, {}},
      {"draft time negative or fractional", R"({"updated_at_unix": -2})", std::nullopt, std::nullopt, std::nullopt, {}},
      {"draft time fractional", R"({"updated_at_unix": 2.5})", std::nullopt, std::nullopt, std::nullopt, {}},
      {"draft is an array", R"([{"updated_at_unix": 1}])", std::nullopt, std::nullopt, std::nullopt, {}},
      {"queued draft-saved counts as idle", std::nullopt, R"({"state": "queued", "step": "draft-saved"})",
       std::nullopt, SetupInstallState::Idle, {}},
      {"queued with another step", std::nullopt, R"({"state": "queued", "step": "apply"})", std::nullopt,
       SetupInstallState::Queued, {}},
      {"queued without step", std::nullopt, R"({"state": "queued", "step": null, "updated_at_unix": 5})",
       std::nullopt, SetupInstallState::Queued, {}},
      {"no state", std::nullopt, R"({"step": "x"})", std::nullopt, std::nullopt, {kFields + "missing field `state`"}},
      {"unknown state", std::nullopt, R"({"state": "done"})", std::nullopt, std::nullopt,
       {kFields + "unknown variant `done`"}},
      {"progress not JSON", std::nullopt, "{oops", std::nullopt, std::nullopt,
       {"install progress artifact is not valid JSON: "}},
      {"draft and progress both bad, draft first", "not json", "[]", std::nullopt, std::nullopt,
       {"staged setup draft artifact is not valid JSON: ", kFields}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    if (c.draft) dir.write("staged-config.json", *c.draft);
    if (c.progress) dir.write("install-progress.json", *c.progress);
    const SetupActivationContext context = load_setup_activation_context(dir.path());
    EXPECT_EQ(context.staged_draft_updated_at_unix, c.draft_time) << c.name;
    EXPECT_EQ(context.install_progress.has_value(), c.state.has_value()) << c.name;
    if (context.install_progress && c.state) {
      EXPECT_EQ(context.install_progress->state, *c.state) << c.name;
    }
    ASSERT_EQ(context.warnings.size(), c.warning_prefixes.size()) << c.name;
    for (std::size_t i = 0; i < c.warning_prefixes.size(); ++i)
      EXPECT_EQ(context.warnings[i].rfind(c.warning_prefixes[i], 0), 0u) << c.name << ": " << context.warnings[i];
  }
}

TEST(LoadSetupActivationContext, UnreadableDraftComesFirst) {
  testing::TempDir dir;
  dir.mkdir("staged-config.json");  // exists, cannot be read as a file
  dir.write("install-progress.json", "nope");
  const SetupActivationContext context = load_setup_activation_context(dir.path());
  ASSERT_EQ(context.warnings.size(), 2u);
  EXPECT_EQ(context.warnings[0], "staged setup draft artifact is unreadable: Is a directory (os error 21) (path: " +
                                     (dir / "staged-config.json").string() + ")");
  EXPECT_EQ(context.warnings[1].rfind("install progress artifact is not valid JSON: ", 0), 0u);
}

}  // namespace
}  // namespace velk::daemon::health
