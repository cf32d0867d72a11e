#include "daemon/health/runtime_artifacts_check.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/health/bootstrap_view.h"
#include "daemon/health/health_test_support.h"
#include "daemon/health/runtime_artifact.h"

namespace velk::daemon::health {
namespace {

using test_support::bootstrap_json;
using test_support::DeviceTree;

const std::string kRunning =
    "The current staged draft is still applying, so runtime health may still reflect the last completed setup until "
    "the rerun finishes.";
const std::string kFailedNote =
    "A newer staged draft failed and did not finish activation, so runtime health may still reflect the last "
    "completed setup.";
const std::string kNoProgressNote =
    "A newer staged draft is present but its install progress is unavailable, so runtime health may still reflect "
    "the last completed setup.";

TEST(BootstrapView, MissingFileIsNotPresentAndBadFileFails) {
  DeviceTree tree;
  std::filesystem::remove(tree.state_path());
  auto view = collect_bootstrap_snapshot(tree.state_path(), {});
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, BootstrapRuntimeSnapshot{});

  tree.dir.write("data/bootstrap-state.json", "{not json");
  auto bad = collect_bootstrap_snapshot(tree.state_path(), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), foundation::DaemonError::Kind::Device);
  EXPECT_EQ(bad.error().to_string().rfind("device state error: JSON error: ", 0), 0u) << bad.error().to_string();
}

TEST(BootstrapView, SetupCompleteWeighsTheStagedDraft) {
  using S = SetupInstallState;
  struct Case {
    std::string name;
    bool state_complete;
    std::uint64_t state_time;
    std::optional<std::uint64_t> draft_time;
    std::optional<S> progress;
    bool expected;
  };
  const std::vector<Case> cases = {
      {.name = "no draft, no progress", .state_complete = true, .state_time = 100, .expected = true},
      {.name = "flag false wins", .state_complete = false, .state_time = 300, .progress = S::Completed,
       .expected = false},
      {.name = "running", .state_complete = true, .state_time = 100, .progress = S::Running, .expected = false},
      {.name = "queued", .state_complete = true, .state_time = 300, .draft_time = 200, .progress = S::Queued,
       .expected = false},
      {.name = "draft newer, completed", .state_complete = true, .state_time = 100, .draft_time = 200,
       .progress = S::Completed, .expected = true},
      {.name = "draft newer, failed", .state_complete = true, .state_time = 100, .draft_time = 200,
       .progress = S::Failed, .expected = false},
      {.name = "draft newer, no progress", .state_complete = true, .state_time = 100, .draft_time = 200,
       .expected = false},
      {.name = "draft same time, idle", .state_complete = true, .state_time = 200, .draft_time = 200,
       .progress = S::Idle, .expected = true},
  };
  for (const Case& c : cases) {
    SetupActivationContext context;
    context.staged_draft_updated_at_unix = c.draft_time;
    if (c.progress) context.install_progress = SetupInstallProgressSnapshot{*c.progress, std::nullopt, std::nullopt};
    DeviceTree tree;
    tree.dir.write("data/bootstrap-state.json", bootstrap_json(c.state_complete, "connected", c.state_time));
    auto view = collect_bootstrap_snapshot(tree.state_path(), context);
    ASSERT_TRUE(view) << c.name;
    EXPECT_TRUE(view->state_present);
    EXPECT_EQ(view->setup_complete, c.expected) << c.name;
    EXPECT_EQ(view->updated_at_unix, c.state_time);
    EXPECT_EQ(view->provisioning, common::ProvisioningStage::Connected);
  }
}

TEST(RuntimeArtifacts, HealthyTreeReadsEveryField) {
  DeviceTree tree;
  const BootstrapRuntimeSnapshot view{true, common::ProvisioningStage::Connected, true, 100};
  const RuntimeArtifactsSnapshot a = collect_runtime_artifact_snapshot(tree.setup_root(), view, {});
  RuntimeArtifactsSnapshot expected;
  expected.phase3_state_present = expected.install_plan_present = expected.install_receipt_present = true;
  expected.install_verification_present = expected.provider_validation_present = true;
  expected.gateway_validation_present = true;
  expected.ondrel_version = "Ondrel Agent v1.2.3";
  expected.install_success = expected.verification_success = expected.provider_validation_success = true;
  expected.gateway_validation_success = true;
  expected.install_executed_at_unix = 50;
  expected.verification_executed_at_unix = 60;
  expected.provider_kind = "open-ai";
  expected.provider_validated_at_unix = 70;
  expected.gateway_validated_at_unix = 80;
  EXPECT_EQ(a, expected);
}

TEST(RuntimeArtifacts, OddArtifactsAndTheirWarnings) {
  DeviceTree tree;
  tree.write_artifact("install-receipt.json", R"({"success": "true", "executed_at_unix": -5})");
  tree.write_artifact("install-verification.json",
                 R"({"success": false, "executed_at_unix": 1.5, "stdout_excerpt": ")" + std::string(130, 'v') + "\"}");
  tree.write_artifact("provider-validation.json", "");
  tree.write_artifact("gateway-validation.json", "[true]");
  const BootstrapRuntimeSnapshot view{true, common::ProvisioningStage::Connected, true, 100};
  const RuntimeArtifactsSnapshot a = collect_runtime_artifact_snapshot(tree.setup_root(), view, {});
  EXPECT_TRUE(a.provider_validation_present && a.gateway_validation_present);
  EXPECT_FALSE(a.install_success);
  EXPECT_FALSE(a.install_executed_at_unix);
  EXPECT_FALSE(a.verification_executed_at_unix);
  EXPECT_EQ(a.verification_success, false);
  EXPECT_EQ(a.ondrel_version, std::string(120, 'v') + "...");
  EXPECT_FALSE(a.gateway_validation_success);
  ASSERT_EQ(a.warnings.size(), 2u);
  EXPECT_EQ(a.warnings[0].rfind("provider validation artifact is not valid JSON: ", 0), 0u) << a.warnings[0];
  EXPECT_EQ(a.warnings[1], "Ondrel install verification reported a failed health check.");
}

TEST(RuntimeArtifacts, SecretLikeVersionLineIsRedacted) {
  DeviceTree tree;
  tree.write_artifact("install-verification.json", R"({"stdout_excerpt": "\n \nmy token abc\n"})");
  const auto a = collect_runtime_artifact_snapshot(tree.setup_root(), {}, {});
  EXPECT_EQ(a.ondrel_version, "<redacted>");
  tree.write_artifact("install-verification.json", R"({"stdout_excerpt": " \n  "})");
  EXPECT_FALSE(collect_runtime_artifact_snapshot(tree.setup_root(), {}, {}).ondrel_version);
}

TEST(RuntimeArtifacts, SetupCompleteWithoutPhase3AndFailureLines) {
  DeviceTree tree;
  std::filesystem::remove_all(tree.setup_root() / "phase3");
  std::filesystem::remove_all(tree.artifact_dir());
  const BootstrapRuntimeSnapshot complete{true, common::ProvisioningStage::Connected, true, 100};
  const auto a = collect_runtime_artifact_snapshot(tree.setup_root(), complete, {});
  EXPECT_EQ(a.warnings, (std::vector<std::string>{
                            "Phase 3 runtime state is missing.",
                            "Phase 3 install plan is missing from the persisted setup state.",
                            "Ondrel install verification artifact is missing from the persisted setup state."}));
  const BootstrapRuntimeSnapshot incomplete{true, common::ProvisioningStage::Connected, false, 100};
  EXPECT_TRUE(collect_runtime_artifact_snapshot(tree.setup_root(), incomplete, {}).warnings.empty());

  DeviceTree failing;
  for (const char* file : {"install-receipt.json", "install-verification.json", "provider-validation.json",
                           "gateway-validation.json"})
    failing.write_artifact(file, R"({"success": false})");
  EXPECT_EQ(collect_runtime_artifact_snapshot(failing.setup_root(), complete, {}).warnings,
            (std::vector<std::string>{"Ondrel install receipt reported a failed install command.",
                                      "Ondrel install verification reported a failed health check.",
                                      "Configured provider validation reported failure.",
                                      "Configured gateway validation reported failure."}));
}

TEST(RuntimeArtifacts, Phase3ThatIsAFileCountsAsPresent) {
  DeviceTree tree;
  std::filesystem::remove_all(tree.setup_root() / "phase3");
  tree.dir.write("data/setup/phase3", "not a folder");
  const auto a = collect_runtime_artifact_snapshot(tree.setup_root(), {}, {});
  EXPECT_TRUE(a.phase3_state_present);
  EXPECT_FALSE(a.install_plan_present);
}

TEST(RuntimeArtifacts, ContextWarningsAndStagedDraftNotes) {
  using S = SetupInstallState;
  struct Case {
    std::string name;
    BootstrapRuntimeSnapshot view;
    std::optional<std::uint64_t> draft_time;
    std::optional<S> progress;
    std::vector<std::string> notes;
  };
  const BootstrapRuntimeSnapshot at100{true, common::ProvisioningStage::Connected, false, 100};
  const BootstrapRuntimeSnapshot at200{true, common::ProvisioningStage::Connected, false, 200};
  const std::vector<Case> cases = {
      {.name = "running always", .view = at200, .progress = S::Running, .notes = {kRunning}},
      {.name = "failed, draft newer", .view = at100, .draft_time = 200, .progress = S::Failed, .notes = {kFailedNote}},
      {.name = "failed, draft not newer", .view = at200, .draft_time = 200, .progress = S::Failed},
      {.name = "completed never", .view = at100, .draft_time = 200, .progress = S::Completed},
      {.name = "idle, same time", .view = at200, .draft_time = 200, .progress = S::Idle},
      {.name = "no progress, draft newer", .view = at100, .draft_time = 200, .notes = {kNoProgressNote}},
      {.name = "no bootstrap: every draft is newer", .view = BootstrapRuntimeSnapshot{}, .draft_time = 1,
       .notes = {kNoProgressNote}},
  };
  for (const Case& c : cases) {
    DeviceTree tree;
    SetupActivationContext context;
    context.staged_draft_updated_at_unix = c.draft_time;
    if (c.progress) context.install_progress = SetupInstallProgressSnapshot{*c.progress, std::nullopt, std::nullopt};
    context.warnings = {"context warning"};
    std::vector<std::string> expected{"context warning"};
    expected.insert(expected.end(), c.notes.begin(), c.notes.end());
    EXPECT_EQ(collect_runtime_artifact_snapshot(tree.setup_root(), c.view, context).warnings, expected) << c.name;
  }
}

TEST(ReadRuntimeArtifact, PresenceAndWarnings) {
  testing::TempDir dir;
  EXPECT_FALSE(read_runtime_artifact(dir / "missing.json", "x").present);
  dir.write("array.json", "[1, 2]");
  const RuntimeArtifact array = read_runtime_artifact(dir / "array.json", "x");
  EXPECT_TRUE(array.present && array.value && array.value->is_array() && !array.warning);
  dir.write("empty.json", "");
  const RuntimeArtifact empty = read_runtime_artifact(dir / "empty.json", "install receipt");
  EXPECT_TRUE(empty.present && !empty.value);
  EXPECT_EQ(empty.warning->rfind("install receipt artifact is not valid JSON: ", 0), 0u);
  if (::geteuid() != 0) {
    dir.write("locked.json", "{}", std::filesystem::perms::none);
    const RuntimeArtifact locked = read_runtime_artifact(dir / "locked.json", "install receipt");
    EXPECT_TRUE(locked.present);
    EXPECT_EQ(locked.warning, "install receipt artifact is unreadable: Permission denied (os error 13) (path: " +
                                  (dir / "locked.json").string() + ")");
  }
}

}  // namespace
}  // namespace velk::daemon::health
