// The daemon's own job handlers behind the real job pass, against the fake cloud and fake programs.
#include "daemon/jobs/device_job_handlers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/command_runner.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/foundation/delayed_handoffs.h"
#include "daemon/foundation/system_root.h"
#include "daemon/jobs/job_pass.h"
#include "daemon/jobs/x402_payments.h"
#include "daemon/updates/artifact_checks.h"
#include "daemon/jobs/job_test_support.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/scoped_env.h"
#include "testing/tarball_writer.h"
#include "testing/temp_dir.h"
#include "testing/update_signing.h"

namespace velk::daemon::jobs {
namespace {

using ::testing::HasSubstr;
using testing::FakeCloudResponse;
using Args = std::vector<std::string>;

using test::kClaimRoute;
using test::kStatusRoute;

class DeviceJobHandlersTest : public ::testing::Test {
 protected:
  DeviceJobHandlersTest() {
    clock_.set_unix_seconds(1700000000);
    auto& c = inputs_.config;
    c.state_path = dir_ / "bootstrap-state.json";
    c.setup_root = dir_ / "setup";
    c.update_status_path = dir_ / "runtime/update-status.json";
    c.history_path = dir_ / "runtime/health-history.json";
    c.daemon_binary_path = "/usr/bin/velk-daemon";
    c.systemctl_bin = bin_.program_path("systemctl").string();
    c.systemd_run_bin = bin_.program_path("systemd-run").string();
    bin_.systemd_run();
    c.cloud = foundation::CloudSyncConfig{.api_base_url = cloud_.base_url(),
                                          .prototype_access_key = "access",
                                          .bridge_state_path = dir_ / "runtime/cloud-bridge-state.json",
                                          .outbox_path = dir_ / "runtime/cloud-outbox.json",
                                          .request_timeout = std::chrono::seconds(5)};
    dir_.write("bootstrap-state.json",
               R"({"version": 1, "device": {"hostname": "D", "hardware_model": "board", "serial_number": "S-1",
    "supported": true}, "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": true,
    "created_at_unix": 1, "updated_at_unix": 2})");
    cloud::CloudBridgeState state;
    state.device_id = "device-1";
    state.device_credential = cloud_.issue_credential();
    EXPECT_TRUE(cloud::save_cloud_bridge_state(inputs_.cloud().bridge_state_path, state));
    env_.unset(foundation::kGatewayServiceUnitPathVariable).unset(foundation::kCliBinPathVariable);
  }

  // Runs one job through the pass; the body of its report.
  std::string run(std::string_view kind, std::optional<std::string> payload = std::nullopt) {
    cloud_.script(std::string(kClaimRoute),
                  FakeCloudResponse::json(
                      200, fmt::format(R"({{"id":"j-{}","deviceId":"device-1","actionKind":"{}","state":"queued",)"
                                       R"("progressPercent":0,"createdAtIso":"x","updatedAtIso":"x","summary":""{}}})",
                                       ++jobs_, kind, payload ? ",\"payload\":" + *payload : "")));
    auto outcome = process_cloud_job_once_blocking(inputs_, device_job_handlers());
    EXPECT_TRUE(outcome && *outcome) << kind;
    return cloud_.requests_on(kStatusRoute).back().body;
  }
  static std::string report(std::string_view state, std::string_view summary, std::string_view session = "") {
    std::string body = fmt::format(R"({{"state":"{}","progressPercent":100,"summary":"{}")", state, summary);
    if (!session.empty()) body += fmt::format(R"(,"ondrelSessionId":"{}")", session);
    return body + "}";
  }

  foundation::ManualClock clock_;
  foundation::ScopedClock installed_{clock_};
  testing::TempDir dir_{"velk-device-jobs"};
  foundation::ScopedSystemRoot root_{dir_ / "root"};
  testing::FakeCloud cloud_;
  testing::FakeBin bin_;
  testing::ScopedEnv env_;
  JobPassInputs inputs_;
  int jobs_ = 0;
};

TEST_F(DeviceJobHandlersTest, HandoffJobsScheduleTransientUnits) {
  const std::string systemctl = inputs_.config.systemctl_bin;
  EXPECT_EQ(run("restart-daemon"), report("succeeded", "Runtime daemon restart scheduled on D."));
  EXPECT_EQ(run("reboot-device"), report("succeeded", "Device reboot scheduled on D."));
  EXPECT_EQ(run("runtime-cleanup"),
            report("succeeded", "Runtime cleanup scheduled on D; staged configuration is preserved."));
  const auto calls = bin_.calls("systemd-run");
  ASSERT_EQ(calls.size(), 3u);
  const Args prefix = {"--collect", "--service-type=oneshot", "--on-active", "3s"};
  const auto expected = [&](std::string unit, Args command) {
    Args args = {"--unit", std::move(unit)};
    args.insert(args.end(), prefix.begin(), prefix.end());
    args.insert(args.end(), command.begin(), command.end());
    return args;
  };
  EXPECT_EQ(calls[0].args, expected("velk-ondrel-daemon-restart-handoff-1700000000",
                                    {systemctl, "restart", "velk-ondrel-daemon.service"}));
  EXPECT_EQ(calls[1].args, expected("velk-ondrel-reboot-handoff-1700000000", {systemctl, "reboot"}));
  EXPECT_EQ(calls[2].args,
            expected("velk-ondrel-runtime-cleanup-handoff-1700000000",
                     {"/usr/bin/velk-daemon", "--runtime-cleanup-handoff", "--systemctl-bin", systemctl,
                      "--history-path", (dir_ / "runtime/health-history.json").string(), "--update-status-path",
                      (dir_ / "runtime/update-status.json").string(), "--setup-root", (dir_ / "setup").string()}));

  bin_.systemd_run().on_prefix({"--unit"}).stderr("Failed to connect to bus: No such file or directory\n").exit(1);
  EXPECT_EQ(run("reboot-device"),
            report("failed", "Reboot device failed on D: Failed to connect to bus: No such file or directory"));
}

TEST_F(DeviceJobHandlersTest, ApplyUpdatesInstallsUnitsAndSchedulesTheDaemonRestart) {
  EXPECT_EQ(run("apply-updates"), report("failed", "Cannot apply updates on D without a configured manifest."));

  auto& c = inputs_.config;
  const auto key = testing::make_ed25519_key_pair();
  c.update_trust_public_key_path = dir_.write("trust.pub", testing::trust_key_file_text(key.public_key));
  c.managed_service_unit_dir = dir_ / "units";
  for (const auto* unit : {"velk-ondrel-daemon.service", "velk-ondrel-local-api.service", "velk-ondrel-ble.service"}) {
    dir_.write(fmt::format("units/{}", unit), "[Unit]\n");
  }
  bin_.systemctl().set_active_units({"velk-ondrel-local-api.service", "velk-ondrel-ble.service"});
  std::vector<testing::TarEntry> entries{
      testing::TarEntry::file("velk-artifact.json", R"({"component": "device-service-units", "version": "4.0.0"})")};
  for (const auto* unit : {"velk-ondrel-daemon.service", "velk-ondrel-local-api.service", "velk-ondrel-ble.service"}) {
    entries.push_back(testing::TarEntry::file(fmt::format("systemd/{}", unit), "[Unit]\nDescription=new\n"));
  }
  const std::string tarball = testing::make_tarball(entries);
  const auto artifact = dir_.write("published/units.tar.gz", tarball);
  const std::string manifest = fmt::format(
      R"({{"components": [{{"component": "device-service-units", "latestVersion": "4.0.0", "artifactUrl": "{}",
          "sha256": "{}", "artifactSignature": "{}"}}]}})",
      artifact.string(), updates::sha256_hex(tarball), foundation::base64_encode(testing::ed25519_sign(key, tarball)));
  c.update_manifest_source = dir_.write("published/manifest.json", testing::signed_manifest_envelope(key, manifest)).string();

  EXPECT_EQ(run("apply-updates"), report("succeeded", "Applied 1 update on D."));
  EXPECT_EQ(testing::read_file(dir_ / "units/velk-ondrel-ble.service"), "[Unit]\nDescription=new\n");
  const auto calls = bin_.calls("systemd-run");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (Args{"--unit", "velk-ondrel-daemon-restart-handoff-1700000000", "--collect", "--service-type=oneshot", "--on-active",
                  "3s", inputs_.config.systemctl_bin, "restart", "velk-ondrel-daemon.service"}));
}

TEST_F(DeviceJobHandlersTest, SshJobsInstallAndRevokeAndFailRedacted) {
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'k');
  const std::string key = "ssh-ed25519 " + foundation::base64_encode(blob) + " ops";
  const std::string payload =
      fmt::format(R"({{"publicKey":"{}","label":"ops laptop","algorithm":"ed25519","fingerprint":"SHA256:x"}})", key);
  std::filesystem::create_directories(dir_ / "root/home/velk");
  const auto keys = dir_ / "root/home/velk/.ssh/authorized_keys";

  // No SSH service: nothing touched, the failure redacted whole.
  EXPECT_EQ(run("configure-ssh-access", payload), report("failed", "<redacted>"));
  EXPECT_FALSE(std::filesystem::exists(keys));

  bin_.systemctl().set_unit("ssh.service", "active");
  EXPECT_EQ(run("configure-ssh-access", payload),
            report("succeeded", "Managed SSH key 'ops laptop' installed for velk on D."));
  EXPECT_EQ(testing::read_file(keys),
            "# velk-cloud-managed-ssh:start\n" + key + "\n# velk-cloud-managed-ssh:end\n");
  const std::string injected =
      R"({"publicKey":"command=\"/bin/sh\" ssh-ed25519 AAAA","label":"x","algorithm":"a","fingerprint":"f"})";
  EXPECT_EQ(run("configure-ssh-access", injected), report("failed", "<redacted>"));
  EXPECT_EQ(run("revoke-ssh-access"), report("succeeded", "Managed SSH key removed from velk on D."));
  EXPECT_FALSE(std::filesystem::exists(keys));
}

TEST_F(DeviceJobHandlersTest, WalletSyncGeneratesOneKeyForABrokeredWallet) {
  dir_.write("root/etc/machine-id", "m-1\n");
  const auto config = dir_ / "setup/runtime/ondrel/config/wallets/my_wallet_.json";
  const auto secret = dir_ / "setup/runtime/secrets/wallet-my_wallet_.json";
  const std::string body =
      run("sync-wallet-metadata", R"({"walletId":" my wallet! ","custodyMode":"velk_brokered","status":"active"})");
  const auto sent = common::json::parse_value(body).value();
  const std::string address = sent["ondrelSessionId"];
  EXPECT_EQ(address.size(), 42u);
  EXPECT_EQ(body, report("succeeded",
                         fmt::format("Wallet metadata synced on D; wallet config written to {}. Generated keypair \u2014 "
                                     "public address: {}.",
                                     config.string(), address),
                         address));
  const std::string stored = testing::read_file(secret);
  EXPECT_EQ(run("sync-wallet-metadata", R"({"walletId":"my wallet?","custodyMode":"velk_brokered","status":"x"})"),
            report("succeeded", fmt::format("Wallet metadata synced on D; wallet config written to {}.", config.string())));
  EXPECT_EQ(testing::read_file(secret), stored);

  for (const char* mode : {"Velk_Brokered", " velk_brokered"}) {
    run("sync-wallet-metadata", fmt::format(R"(["other", "{}", null, "active"])", mode));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "setup/runtime/secrets/wallet-other.json")) << mode;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "setup/runtime/ondrel/config/wallets/other.json")) << mode;
  }
  EXPECT_EQ(run("sync-wallet-metadata", R"({"walletId":"w","custodyMode":"velk_brokered"})"),
            report("failed", "Remote action failed on D: JSON error: missing field `status`"));
}

// A key is generated only where no secret is: one the look fails on (here a link that leads round
// in a loop, as a disk that answers EIO would) fails the job and stays as it was.
TEST_F(DeviceJobHandlersTest, WalletSyncGeneratesNoKeyOverASecretItCannotLookAt) {
  dir_.write("root/etc/machine-id", "m-1\n");
  const auto secret = dir_.mkdir("setup/runtime/secrets") / "wallet-w.json";
  std::filesystem::create_symlink(dir_ / "setup/runtime/secrets/other", secret);
  std::filesystem::create_symlink(secret, dir_ / "setup/runtime/secrets/other");
  EXPECT_EQ(run("sync-wallet-metadata", R"({"walletId":"w","custodyMode":"velk_brokered","status":"active"})"),
            report("failed", "<redacted>"));  // the text names the secret's path
  EXPECT_TRUE(std::filesystem::is_symlink(secret));
}

}  // namespace
}  // namespace velk::daemon::jobs

namespace velk::daemon::jobs {
namespace {

// A free loopback port at the time of asking.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(DeviceJobHandlersTest, SshdAcceptsTheInstalledKeyUntilItIsRevoked) {
  if (!std::filesystem::exists("/usr/sbin/sshd")) GTEST_SKIP() << "openssh-server is not installed";
  std::filesystem::create_directories("/run/sshd");
  std::filesystem::create_directories(dir_ / "root/home/velk");
  const auto sshd_dir = dir_.mkdir("sshd");
  for (const char* name : {"host_key", "client_key"}) {
    ASSERT_TRUE(foundation::run_command_blocking(
        "ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (sshd_dir / name).string()}));
  }
  const int port = free_loopback_port();
  dir_.write("sshd/sshd_config",
             fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}\nAuthorizedKeysFile {}\nUsePAM no\n"
                         "StrictModes no\nPidFile {}\nPasswordAuthentication no\nPermitRootLogin prohibit-password\n",
                         port, (sshd_dir / "host_key").string(),
                         (dir_ / "root/home/velk/.ssh/authorized_keys").string(), (sshd_dir / "sshd.pid").string()));
  testing::DaemonProcess sshd{"/usr/sbin/sshd"};
  sshd.args({"-D", "-e", "-f", (sshd_dir / "sshd_config").string()});
  sshd.start();
  ASSERT_TRUE(sshd.wait_for_output("Server listening", std::chrono::seconds(20))) << sshd.stderr_so_far();

  const auto login = [&] {
    return foundation::run_command_blocking(
        "ssh", {"-p", std::to_string(port), "-i", (sshd_dir / "client_key").string(), "-o", "BatchMode=yes", "-o",
                "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10",
                "root@127.0.0.1", "echo", "logged-in"},
        std::chrono::seconds(30));
  };
  EXPECT_FALSE(login());
  bin_.systemctl().set_unit("sshd.service", "active");
  const std::string key = std::string(foundation::trim_whitespace(testing::read_file(sshd_dir / "client_key.pub")));
  EXPECT_THAT(run("configure-ssh-access",
                  fmt::format(R"({{"publicKey":"{}","label":"test","algorithm":"ed25519","fingerprint":"f"}})", key)),
              HasSubstr(R"("state":"succeeded")"));
  auto in = login();
  ASSERT_TRUE(in) << in.error().to_string();
  EXPECT_EQ(*in, "logged-in");
  EXPECT_THAT(run("revoke-ssh-access"), HasSubstr(R"("state":"succeeded")"));
  EXPECT_FALSE(login());
  sshd.stop();
}

}  // namespace
}  // namespace velk::daemon::jobs
