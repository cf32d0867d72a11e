// The dispatcher's rows that install what the cloud sends: an SSH key, wallet metadata, the MCP
// manifest and the provider configuration, with the gateway restarted where they need it.
#include "daemon/jobs/job_dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/jobs/job_dispatcher_test_support.h"
#include "daemon/providers/provider_sync_job.h"
#include "testing/fake_bin.h"
#include "testing/fake_catalog.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

using ::testing::ElementsAre;
using Path = std::filesystem::path;

using test::JobDispatcherTest;

TEST_F(JobDispatcherTest, SshAccessRows) {
  EXPECT_EQ(error_of("configure-ssh-access"), "configure-ssh-access job payload was missing");
  EXPECT_EQ(error_of("configure-ssh-access", "null"), "configure-ssh-access job payload was missing");
  EXPECT_EQ(error_of("configure-ssh-access", "7"),
            "configure-ssh-access job payload was invalid: expected struct ConfigureSshAccessPayload");
  calls_.clear();
  auto installed = run("configure-ssh-access", R"({"publicKey":"ssh-ed25519 AAA","label":"laptop"})");
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(installed->summary, "Managed SSH key 'laptop' installed for velk on D.");
  EXPECT_THAT(calls_, ElementsAre("read-ssh", "ensure-ssh systemctl", "install-key ssh-ed25519 AAA"));

  handlers_.ensure_ssh_service_is_active = [](const std::string&) -> foundation::Status {
    return foundation::fail_message("ssh.service is not active");
  };
  calls_.clear();
  EXPECT_EQ(error_of("configure-ssh-access", R"({"publicKey":"k","label":"l"})"), "ssh.service is not active");
  EXPECT_THAT(calls_, ElementsAre("read-ssh"));  // no key installed

  auto removed = run("revoke-ssh-access");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->summary, "Managed SSH key removed from velk on D.");
}

TEST_F(JobDispatcherTest, WalletGeneratesAKeyOnlyForABrokeredWalletWithoutSecret) {
  EXPECT_EQ(error_of("sync-wallet-metadata"), "sync-wallet-metadata job payload was missing");
  EXPECT_EQ(error_of("sync-wallet-metadata", "[1]"), "JSON error: expected struct WalletMetadataPayload");

  calls_.clear();
  auto brokered = run("sync-wallet-metadata", R"({"walletId":"w1","custodyMode":"velk_brokered"})");
  ASSERT_TRUE(brokered) << brokered.error().to_string();
  const Path config = inputs_.config.setup_root / "runtime/ondrel/config/wallets/w1.json";
  EXPECT_EQ(brokered->summary, "Wallet metadata synced on D; wallet config written to " + config.string() +
                                   ". Generated keypair — public address: 0xADDR.");
  EXPECT_EQ(brokered->agent_session_id, "0xADDR");
  EXPECT_THAT(calls_, ElementsAre("read-wallet", "write-wallet runtime/secrets w1", "secret-exists wallet-w1.json",
                                  "generate install-secrets.key wallet-w1.json"));

  for (const std::string mode : {"Velk_brokered", "velk_brokered ", "self_custody"}) {
    calls_.clear();
    auto other = run("sync-wallet-metadata", R"({"walletId":"w1","custodyMode":")" + mode + R"("})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->summary, "Wallet metadata synced on D; wallet config written to " + config.string() + ".");
    EXPECT_FALSE(other->agent_session_id);
    EXPECT_EQ(calls_.size(), 2u) << mode;  // no secret check, no key
  }

  testing::write_file(inputs_.config.setup_root / "runtime/secrets/wallet-w1.json", "{}");
  calls_.clear();
  auto existing = run("sync-wallet-metadata", R"({"walletId":"w1","custodyMode":"velk_brokered"})");
  ASSERT_TRUE(existing);
  EXPECT_FALSE(existing->agent_session_id);
  EXPECT_EQ(calls_.back(), "secret-exists wallet-w1.json");
}

TEST_F(JobDispatcherTest, McpRefreshWithoutPayloadFails) {
  EXPECT_EQ(error_of("refresh-mcp-credential"), "refresh-mcp-credential job payload was missing");
}

TEST_F(JobDispatcherTest, McpRefreshSummaryNamesTheManifest) {
  testing::ScopedEnv env;
  env.set("PATH", bin_.path_with_bin_first());  // its gateway restart runs "systemctl" from PATH
  const std::string payload = R"({"configPath": "/ignored", "servers": [{"keyPrefix": "sk", "secret": "s-1",
      "mcpServer": {"id": "github", "name": "GitHub", "endpoint": "https://mcp.example/v1",
                    "auth": {"type": "bearer", "tokenRef": "mcp-key"}, "capabilities": [], "tools": []}}]})";
  const Path manifest = inputs_.config.setup_root / "runtime/ondrel/config/mcp-servers/velk-managed-mcp-servers.json";
  EXPECT_EQ(error_of("refresh-mcp-credential", payload),
            "succeeded: MCP configuration refreshed on D; managed Ondrel MCP manifest written to " + manifest.string() +
                ".");
  EXPECT_TRUE(std::filesystem::exists(manifest));
  EXPECT_THAT(restarts(), ElementsAre("restart velk-ondrel-gateway.service"));
}

TEST_F(JobDispatcherTest, ProviderSyncRestartsTheGatewayAndKeepsStateOnFailure) {
  testing::FakeCatalog catalog;
  catalog.serve_models("/v1/models", testing::CatalogStyle::OpenAi, {"gpt-live"});
  const std::string one = R"({"selectedProvider":"openai","selectedModel":"gpt-live","providers":[
      {"kind":"openai","settings":{"base_url":")" + catalog.base_url() + R"(/v1"},
       "secrets":{"api_key":"sk-1"},"defaultModel":"gpt-live"}]})";
  auto synced = run("sync-provider-config", one);
  ASSERT_TRUE(synced) << synced.error().to_string();
  EXPECT_EQ(synced->summary,
            "Provider configuration synced on D; 1 provider configuration(s) materialized and 1 catalog refresh(es) "
            "completed.");
  EXPECT_THAT(restarts(), ElementsAre("restart velk-ondrel-gateway.service"));

  auto cleared = run("sync-provider-config", R"({"selectedProvider":"","selectedModel":"","providers":[]})");
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_EQ(cleared->summary,
            "Provider configuration cleared on D; the managed gateway was restarted with no synced providers.");

  const Path state_file = dir_ / "runtime/provider-config-state.json";
  std::filesystem::remove(state_file);
  bin_.systemctl().program().on({"restart", "velk-ondrel-gateway.service"}).stderr("Job for gateway failed.\n").exit(1);
  EXPECT_EQ(error_of("sync-provider-config", one), "Job for gateway failed.");
  EXPECT_TRUE(std::filesystem::exists(state_file));
}

}  // namespace
}  // namespace velk::daemon::jobs
