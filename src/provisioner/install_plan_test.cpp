#include "provisioner/install_plan.h"

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "provisioner/checkpoints.h"
#include "provisioner/provisioner.h"
#include "testing/temp_dir.h"

namespace velk::provisioner {
namespace {

namespace foundation = daemon::foundation;

namespace fs = std::filesystem;
using daemon::foundation::DaemonError;

class InstallPlanTest : public ::testing::Test {
 protected:
  fs::path write_plan(std::string_view text) { return dir.write("phase3/install-plan.json", text); }
  velk::testing::TempDir dir;
};

TEST_F(InstallPlanTest, MissingPlanIsNoPlan) {
  auto plan = load_install_plan(dir.path());
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  EXPECT_FALSE(plan->has_value());
  fs::create_directories(dir / "phase3");
  fs::create_symlink(dir / "nowhere.json", dir / "phase3/install-plan.json");
  plan = load_install_plan(dir.path());
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->has_value());
}

TEST_F(InstallPlanTest, FullPlanReadsWithUnknownKeysIgnored) {
  write_plan(R"({
    "version": 3, "draft_fingerprint": 18446744073709551615, "generated_at_unix": 1700000000,
    "device_name": "kitchen", "timezone": null, "extra": {"x": [1, 2]},
    "gateways": [{"id": "g1", "enabled": true, "kind": "discord", "settings": {"b": "2", "a": "1", "b": "3"}, "more": 1},
                 {"id": "g2", "enabled": false, "kind": "telegram"}],
    "llm_provider": {"kind": "openai", "settings": {"model": "m"}},
    "planned_steps": [{"id": "s", "label": "L", "detail": "D"}]
  })");
  auto plan = load_install_plan(dir.path());
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  ASSERT_TRUE(plan->has_value());
  const InstallPlan& p = **plan;
  EXPECT_EQ(p.version, 3);
  EXPECT_EQ(p.draft_fingerprint, 18446744073709551615ull);
  EXPECT_EQ(p.device_name, "kitchen");
  EXPECT_EQ(p.timezone, std::nullopt);
  ASSERT_EQ(p.gateways.size(), 2u);
  EXPECT_EQ(p.gateways[0].settings, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_TRUE(p.gateways[1].settings.empty());
  ASSERT_TRUE(p.llm_provider.has_value());
  EXPECT_EQ(p.llm_provider->kind, "openai");
  EXPECT_EQ(p.planned_steps, (std::vector<PlannedStep>{{"s", "L", "D"}}));
}

TEST_F(InstallPlanTest, MinimalPlanHasNothingOptional) {
  write_plan(R"({"version": 1, "draft_fingerprint": 7, "generated_at_unix": 0})");
  auto plan = load_install_plan(dir.path());
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  EXPECT_EQ(**plan, (InstallPlan{1, 7, 0, std::nullopt, std::nullopt, {}, std::nullopt, {}}));
}

TEST_F(InstallPlanTest, MalformedPlansAreJsonErrors) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  const std::vector<Case> cases{
      {"", "JSON error: "},
      {R"({"version": 1, "generated_at_unix": 0})", "JSON error: missing field `draft_fingerprint`"},
      {R"({"version": 1, "version": 1, "draft_fingerprint": 1, "generated_at_unix": 0})",
       "JSON error: duplicate field `version`"},
      {R"({"version": 1, "draft_fingerprint": "7", "generated_at_unix": 0})", "JSON error: invalid type"},
      {R"({"version": 1, "draft_fingerprint": -7, "generated_at_unix": 0})", "JSON error: "},
      {R"({"version": 1, "draft_fingerprint": 7.5, "generated_at_unix": 0})", "JSON error: "},
      {R"({"version": 65536, "draft_fingerprint": 7, "generated_at_unix": 0})", "JSON error: "},
      {R"({"version": 1, "draft_fingerprint": 7, "generated_at_unix": 0, "gateways": null})", "JSON error: "},
      {R"({"version": 1, "draft_fingerprint": 7, "generated_at_unix": 0, "gateways": [{"id": "g", "kind": "k"}]})",
       "JSON error: missing field `enabled`"},
      {R"({"version": 1, "draft_fingerprint": 7, "generated_at_unix": 0} trailing)", "JSON error: "},
  };
  for (const Case& c : cases) {
    write_plan(c.text);
    auto plan = load_install_plan(dir.path());
    ASSERT_FALSE(plan.has_value()) << c.text;
    EXPECT_EQ(plan.error().kind(), DaemonError::Kind::Json) << c.text;
    EXPECT_TRUE(plan.error().to_string().starts_with(c.error_start)) << c.text << " -> " << plan.error().to_string();
  }
}

TEST_F(InstallPlanTest, UnreadablePlansAreIoErrors) {
  fs::create_directories(dir / "phase3/install-plan.json");
  auto plan = load_install_plan(dir.path());
  ASSERT_FALSE(plan.has_value());
  const std::string suffix = " (path: " + (dir / "phase3/install-plan.json").string() + ")";
  EXPECT_EQ(plan.error().to_string(), "I/O error: Is a directory (os error 21)" + suffix);
  fs::remove(dir / "phase3/install-plan.json");
  write_plan("{\"version\": 1, \"device_name\": \"\xff\"}");
  plan = load_install_plan(dir.path());
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().to_string(), "I/O error: stream did not contain valid UTF-8" + suffix);
}

class CheckpointTest : public ::testing::Test {
 protected:
  CheckpointTest() : provisioner(ProvisionerPaths::from_setup_root(dir.path())) {}
  velk::testing::TempDir dir;
  Provisioner provisioner;
};

TEST_F(CheckpointTest, MatchingFileGivesElevenStatusesInStepOrder) {
  dir.write("phase3/checkpoints.json", R"({"version": 1, "draft_fingerprint": 42, "generated_at_unix": 5,
      "completed_steps": {"prepare-workspace": 1700000000, "install-ondrel-core": 0, "not-a-step": 9}})");
  auto statuses = provisioner.checkpoint_statuses_for_draft_fingerprint(42);
  ASSERT_TRUE(statuses.has_value()) << statuses.error().to_string();
  ASSERT_EQ(statuses->size(), 11u);
  for (std::size_t i = 0; i < statuses->size(); ++i) {
    const auto& s = (*statuses)[i];
    EXPECT_EQ(s.name, kProvisionerSteps[i].id);
    EXPECT_EQ(s.label, kProvisionerSteps[i].label);
    const bool done = i == 0 || i == 5;
    EXPECT_EQ(s.completed, done) << s.name;
    EXPECT_EQ(s.completed_at_unix.has_value(), done) << s.name;
  }
  EXPECT_EQ((*statuses)[0].completed_at_unix, 1700000000u);
  EXPECT_EQ((*statuses)[5].completed_at_unix, 0u);
  EXPECT_EQ(common::json::dump_compact(checkpoint_status_to_json((*statuses)[0])),
            R"({"completed":true,"completed_at_unix":1700000000,"label":"Prepare workspace","name":"prepare-workspace"})");
  EXPECT_EQ(common::json::dump_compact(checkpoint_status_to_json((*statuses)[1])),
            R"({"completed":false,"completed_at_unix":null,"label":"Write install plan","name":"write-install-plan"})");
  EXPECT_EQ(checkpoint_statuses_to_json(*statuses).size(), 11u);
}

TEST_F(CheckpointTest, OtherDraftOrNoFileResetsWithoutWriting) {
  daemon::foundation::ManualClock clock;
  clock.set_unix_seconds(1234);
  daemon::foundation::ScopedClock installed(clock);

  auto fresh = provisioner.load_or_reset_checkpoints(provisioner.paths.checkpoints_path, 42);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (CheckpointFile{1, 42, 1234, {}}));
  EXPECT_FALSE(fs::exists(provisioner.paths.checkpoints_path));

  const std::string other = R"({"version": 9, "draft_fingerprint": 41, "generated_at_unix": 5,
      "completed_steps": {"prepare-workspace": 1}})";
  dir.write("phase3/checkpoints.json", other);
  auto statuses = provisioner.checkpoint_statuses_for_draft_fingerprint(42);
  ASSERT_TRUE(statuses.has_value());
  for (const auto& s : *statuses) EXPECT_FALSE(s.completed);
  EXPECT_EQ(dir.read("phase3/checkpoints.json"), other);
}

TEST_F(CheckpointTest, FileWithoutCompletedStepsHasNoneCompleted) {
  dir.write("phase3/checkpoints.json", R"({"version": 1, "draft_fingerprint": 42, "generated_at_unix": 5})");
  auto file = provisioner.load_or_reset_checkpoints(provisioner.paths.checkpoints_path, 42);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, (CheckpointFile{1, 42, 5, {}}));
}

TEST_F(CheckpointTest, BrokenFilesAreErrors) {
  dir.write("phase3/checkpoints.json", R"({"version": 1, "generated_at_unix": 5})");
  auto statuses = provisioner.checkpoint_statuses_for_draft_fingerprint(42);
  ASSERT_FALSE(statuses.has_value());
  EXPECT_EQ(statuses.error().kind(), foundation::DaemonError::Kind::Json);
  EXPECT_TRUE(statuses.error().to_string().starts_with("JSON error: missing field `draft_fingerprint` at line 1"))
      << statuses.error().to_string();

  fs::remove(provisioner.paths.checkpoints_path);
  fs::create_directories(provisioner.paths.checkpoints_path);
  statuses = provisioner.checkpoint_statuses_for_draft_fingerprint(42);
  ASSERT_FALSE(statuses.has_value());
  EXPECT_EQ(statuses.error().to_string(),
            "I/O error: Is a directory (os error 21) (path: " + provisioner.paths.checkpoints_path.string() + ")");
}

}  // namespace
}  // namespace velk::provisioner
