// The dispatcher in process: the action labels, the service restarts, the hand-offs behind the
// handler seam, the rows that refuse or check their payloads, and the setup rows.
#include "daemon/jobs/job_dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_record.h"
#include "daemon/jobs/job_dispatcher_test_support.h"
#include "daemon/jobs/job_test_support.h"
#include "testing/fake_bin.h"
#include "testing/private_tmp.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudJobCompletion;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Path = std::filesystem::path;

using test::JobDispatcherTest;

constexpr std::string_view kAppsRemoved =
    "is no longer supported; the LLM app build pipeline was removed in apps-access-infrastructure v1. ";

TEST(ActionLabel, NamesEveryKind) {
  const std::vector<std::pair<std::string, std::string>> table{
      {"restart-ble", "Restart BLE onboarding"},
      {"restart-avahi", "Restart local discovery"},
      {"restart-nginx", "Restart Nginx"},
      {"restart-ondrel", "Restart Ondrel"},
      {"restart-gateway", "Restart gateway"},
      {"restart-local-api", "Restart local API"},
      {"restart-daemon", "Restart daemon"},
      {"reboot-device", "Reboot device"},
      {"runtime-cleanup", "Runtime cleanup"},
      {"factory-reset-device", "Factory reset device"},
      {"clear-staged-config", "Clear staged config"},
      {"repair-runtime-access", "Repair runtime access"},
      {"configure-ssh-access", "Install SSH key"},
      {"revoke-ssh-access", "Remove SSH key"},
      {"collect-support-bundle", "Collect bundle"},
      {"execute-kanban-task", "Execute Kanban task"},
      {"create-ondrel-session", "Create Ondrel session"},
      {"refresh-mcp-credential", "Refresh MCP configuration"},
      {"sync-provider-config", "Remote action"},
      {"sync-wallet-metadata", "Remote action"},
      {"check-for-updates", "Check updates"},
      {"apply-updates", "Apply updates"},
      {"compile-agent", "Compile agent"},
      {"unpublish-application", "Unpublish app"},
      {"delete-application", "Delete app"},
      {"materialize-application-placeholder", "Remote action"},
      {"publish-application", "Publish app"},
      {"compile-application", "Build app"},
      {"build-application-frontend", "Build app frontend"},
      {"Restart-BLE", "Remote action"},
      {"restart-ble ", "Remote action"},
      {"", "Remote action"},
  };
  for (const auto& [kind, label] : table) EXPECT_EQ(action_label(kind), label) << kind;
}

TEST_F(JobDispatcherTest, ServiceRestarts) {
  const std::vector<std::tuple<std::string, std::string, std::string>> table{
      {"restart-ble", "velk-ondrel-ble.service", "BLE onboarding restarted on D."},
      {"restart-avahi", "avahi-daemon.service", "Local discovery restarted on D."},
      {"restart-nginx", "nginx.service", "Nginx restarted on D."},
      {"restart-ondrel", "velk-ondrel-gateway.service", "Ondrel restarted on D."},
      {"restart-gateway", "velk-ondrel-gateway.service", "Gateway restarted on D."},
      {"restart-local-api", "velk-ondrel-local-api.service", "Local API restarted on D."},
  };
  for (const auto& [kind, unit, summary] : table) {
    SCOPED_TRACE(kind);
    bin_.systemctl().program().clear_rules();
    const auto before = restarts().size();
    auto done = run(kind);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(*done, (CloudJobCompletion{.state = "succeeded", .summary = summary}));
    ASSERT_EQ(restarts().size(), before + 1);
    EXPECT_EQ(restarts().back(), "restart " + unit);

    bin_.systemctl().program().on({"restart", unit}).stderr("Job for " + unit + " failed.\n").exit(1);
    EXPECT_EQ(error_of(kind), "Job for " + unit + " failed.");
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(JobDispatcherTest, HandoffsAndFactoryResetGoThroughTheSeam) {
  const std::vector<std::tuple<std::string, std::string, std::string>> table{
      {"restart-daemon", "daemon-restart", "Runtime daemon restart scheduled on D."},
      {"reboot-device", "reboot", "Device reboot scheduled on D."},
      {"runtime-cleanup", "runtime-cleanup", "Runtime cleanup scheduled on D; staged configuration is preserved."},
      {"factory-reset-device", "factory-reset",
       "Factory reset started on D; BLE onboarding is open while network access is preserved."},
  };
  for (const auto& [kind, call, summary] : table) {
    SCOPED_TRACE(kind);
    calls_.clear();
    auto done = run(kind);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->summary, summary);
    EXPECT_THAT(calls_, ElementsAre(call));
  }
  handlers_.schedule_delayed_reboot_handoff = [](const foundation::RuntimeDaemonConfig&) -> foundation::Status {
    return foundation::fail_message("Failed to start transient timer unit");
  };
  EXPECT_EQ(error_of("reboot-device"), "Failed to start transient timer unit");
}

TEST_F(JobDispatcherTest, AHandlersErrorFailsTheAction) {
  handlers_ = test::failing_handlers();
  for (const std::string kind : {"restart-daemon", "reboot-device", "runtime-cleanup", "factory-reset-device",
                                 "revoke-ssh-access", "execute-kanban-task", "apply-updates"}) {
    EXPECT_EQ(error_of(kind), kind + " has no handler in this test");
  }
  EXPECT_EQ(error_of("configure-ssh-access", R"({"publicKey":"k"})"),
            "configure-ssh-access job payload was invalid: configure-ssh-access has no handler in this test");
  EXPECT_EQ(error_of("sync-wallet-metadata", R"({"walletId":"w"})"),
            "sync-wallet-metadata has no handler in this test");
}

TEST_F(JobDispatcherTest, KanbanAndApplyCompletionsPassThrough) {
  auto kanban = run("execute-kanban-task");
  ASSERT_TRUE(kanban);
  EXPECT_EQ(*kanban, (CloudJobCompletion{.state = "failed", .summary = "Kanban said no.", .agent_session_id = "s-1"}));
  auto applied = run("apply-updates");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->summary, "Applied.");
  EXPECT_THAT(calls_, ElementsAre("kanban job-1 D ondrel", "apply D"));
}

TEST_F(JobDispatcherTest, RejectedAndUnknownKinds) {
  EXPECT_EQ(error_of("compile-application"),
            "compile-application " + std::string(kAppsRemoved) +
                "Create a placeholder instead via materialize-application-placeholder.");
  EXPECT_EQ(error_of("build-application-frontend"),
            "build-application-frontend " + std::string(kAppsRemoved) +
                "Build your frontend over SSH and place the output in the project folder.");
  for (const std::string kind : {"unknown-kind", "Restart-Ble", " restart-ble", "restart-blf", ""}) {
    auto done = run(kind);
    ASSERT_TRUE(done) << kind;
    EXPECT_EQ(*done, (CloudJobCompletion{.state = "failed", .summary = "Remote action failed on D."}));
  }
  auto publish = run("publish-application");
  ASSERT_TRUE(publish);
  EXPECT_EQ(*publish, (CloudJobCompletion{.state = "failed", .summary = "Publish app failed on D."}));
  EXPECT_TRUE(restarts().empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(JobDispatcherTest, ApplicationRowsCheckTheirPayloads) {
  for (const std::string kind : {"compile-agent", "unpublish-application", "delete-application",
                                 "materialize-application-placeholder"}) {
    EXPECT_EQ(error_of(kind), kind + " job payload was missing");
    EXPECT_EQ(error_of(kind, "null"), kind + " job payload was missing");
    EXPECT_THAT(error_of(kind, "7"), ::testing::StartsWith(kind + " job payload was invalid: "));
  }
}

TEST_F(JobDispatcherTest, SupportBundleAttachesTheDocument) {
  auto done = run("collect-support-bundle");
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->state, "succeeded");
  EXPECT_EQ(done->summary, "Support bundle collected from D.");
  ASSERT_TRUE(done->support_bundle_artifact);
  EXPECT_TRUE(common::json::Value::parse(*done->support_bundle_artifact).is_object());
}

TEST_F(JobDispatcherTest, ClearStagedConfigRefusesWhileSetupRuns) {
  const Path root = inputs_.config.setup_root;
  const auto stage = [&](std::string progress) {
    testing::write_file(root / "staged-config.json", "{}");
    testing::write_file(root / "staged-secrets.json", "{}");
    testing::write_file(root / "install-progress.json", progress);
  };
  for (const std::string refused : {R"({"state":"running","step":"install"})", R"({"state":"queued","step":"install"})"}) {
    stage(refused);
    EXPECT_EQ(error_of("clear-staged-config"),
              "recovery actions are unavailable while local setup orchestration is running");
    EXPECT_TRUE(std::filesystem::exists(root / "staged-config.json"));
    EXPECT_TRUE(std::filesystem::exists(root / "staged-secrets.json"));
  }
  for (const std::string allowed : {R"({"state":"queued","step":"draft-saved"})", R"({"state":"failed"})", "not json"}) {
    stage(allowed);
    auto done = run("clear-staged-config");
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->summary, "Staged configuration and install progress cleared on D.");
    for (const auto name : kStagedSetupFiles) EXPECT_FALSE(std::filesystem::exists(root / name)) << name;
  }
  EXPECT_TRUE(run("clear-staged-config"));  // none of the files there

  // A folder in a file's place is not emptied; the files before it stay removed.
  stage(R"({"state":"idle"})");
  std::filesystem::remove(root / "staged-secrets.json");
  testing::write_file(root / "staged-secrets.json/keep", "x");
  EXPECT_THAT(error_of("clear-staged-config"), HasSubstr("I/O error: "));
  EXPECT_FALSE(std::filesystem::exists(root / "staged-config.json"));
  EXPECT_TRUE(std::filesystem::exists(root / "staged-secrets.json/keep"));
}

TEST_F(JobDispatcherTest, RepairWithoutRuntimeBinaryFailsWithTheProvisionerText) {
  EXPECT_EQ(error_of("repair-runtime-access"),
            "managed Ondrel runtime binary is unavailable; rerun provisioning before repairing runtime access");
}

TEST_F(JobDispatcherTest, CreateOndrelSessionAttachesTheSessionId) {
  bin_.program("ondrel").on_prefix({"chat"}).stdout("Hi\nSession: 20240606_000000_ffffff\n");
  auto done = run("create-ondrel-session");
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, (CloudJobCompletion{.state = "succeeded",
                                       .summary = "Ondrel session 20240606_000000_ffffff created on D.",
                                       .agent_session_id = "20240606_000000_ffffff"}));
}

// The trees runtime clean-up removes lie on a tmpfs of this program's own, in a mount namespace of its own
// (testing/private_tmp.h): a removal that went wrong reaches no file of the host.
TEST(RemovalTests, RunOnATmpfsOfTheirOwn) {
  EXPECT_EQ(velk::testing::private_tmp_failure(velk::testing::temp_root()), "");
}

}  // namespace
}  // namespace velk::daemon::jobs
