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
      {.name = "nothing"},
      {.name = "draft time", .draft = R"({"updated_at_unix": 200, "other": [1]})", .draft_time = 200},
      {.name = "draft time as text", .draft = R"({"updated_at_unix": "200"})"},
      {.name = "draft time negative or fractional", .draft = R"({"updated_at_unix": -2})"},
      {.name = "draft time fractional", .draft = R"({"updated_at_unix": 2.5})"},
      {.name = "draft is an array", .draft = R"([{"updated_at_unix": 1}])"},
      {.name = "queued draft-saved counts as idle", .progress = R"({"state": "queued", "step": "draft-saved"})",
       .state = SetupInstallState::Idle},
      {.name = "queued with another step", .progress = R"({"state": "queued", "step": "apply"})",
       .state = SetupInstallState::Queued},
      {.name = "queued without step", .progress = R"({"state": "queued", "step": null, "updated_at_unix": 5})",
       .state = SetupInstallState::Queued},
      {.name = "no state", .progress = R"({"step": "x"})", .warning_prefixes = {kFields + "missing field `state`"}},
      {.name = "unknown state", .progress = R"({"state": "done"})",
       .warning_prefixes = {kFields + "unknown variant `done`"}},
      {.name = "progress not JSON", .progress = "{oops",
       .warning_prefixes = {"install progress artifact is not valid JSON: "}},
      {.name = "draft and progress both bad, draft first", .draft = "not json", .progress = "[]",
       .warning_prefixes = {"staged setup draft artifact is not valid JSON: ", kFields}},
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
