#include "daemon/jobs/ssh_access.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/system_root.h"
#include "testing/fake_bin.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

namespace fs = std::filesystem;

// A well-formed OpenSSH line of `type` (the blob's key bytes are not checked).
std::string key_line(std::string_view type, std::string_view comment = "ops@cloud") {
  std::string blob = {0, 0, 0, static_cast<char>(type.size())};
  blob += type;
  blob += std::string("\0\0\0\x20", 4) + std::string(32, 'k');
  std::string line = std::string(type) + " " + foundation::base64_encode(blob);
  if (!comment.empty()) line += " " + std::string(comment);
  return line;
}

const std::string kKey = key_line("ssh-ed25519");
const std::string kOtherKey = key_line("ecdsa-sha2-nistp256", "second");
std::string block(const std::string& key) {
  return "# velk-cloud-managed-ssh:start\n" + key + "\n# velk-cloud-managed-ssh:end\n";
}

class SshAccessTest : public ::testing::Test {
 protected:
  SshAccessTest() { dir_.mkdir("home/velk"); }
  fs::path ssh_dir() const { return dir_ / "home/velk/.ssh"; }
  fs::path keys() const { return ssh_dir() / "authorized_keys"; }
  void plant(const std::string& text) {
    dir_.write("home/velk/.ssh/authorized_keys", text);
  }

  testing::TempDir dir_{"velk-ssh"};
  foundation::ScopedSystemRoot root_{dir_.path()};
};

TEST_F(SshAccessTest, InstallReplacesTheManagedBlockAndKeepsOtherLines) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, block(kKey)},
      {"empty file", "", block(kKey)},
      {"other keys, unterminated", "ssh-rsa AAAA one", "ssh-rsa AAAA one\n" + block(kKey)},
      {"older block in the middle", "a\n" + block(kOtherKey) + "b\n\n\n", "a\nb\n" + block(kKey)},
      {"windows line ends", "a\r\n# velk-cloud-managed-ssh:start\r\nold\r\n# velk-cloud-managed-ssh:end\r\nb\r\n",
       "a\nb\n" + block(kKey)},
      {"spaced markers", "a\n  # velk-cloud-managed-ssh:start \nold\n\t# velk-cloud-managed-ssh:end\n",
       "a\n" + block(kKey)},
      {"unterminated start marker kept", "a\n# velk-cloud-managed-ssh:start\nkept\n",
       "a\n# velk-cloud-managed-ssh:start\nkept\n" + block(kKey)},
  };
  for (const auto& c : cases) {
    fs::remove_all(ssh_dir());
    if (c.before) plant(*c.before);
    auto installed = install_managed_ssh_key("  " + kKey + "\n");
    ASSERT_TRUE(installed) << c.name << ": " << installed.error().to_string();
    EXPECT_EQ(testing::read_file(keys()), c.after) << c.name;
    EXPECT_EQ(testing::file_mode(keys()), 0600u) << c.name;
    EXPECT_EQ(testing::file_mode(ssh_dir()), 0700u) << c.name;
  }
  // A second key replaces the first; one block stays, at the end. The stray start marker now
  // pairs with the block's end marker, so the lines between go with it.
  ASSERT_TRUE(install_managed_ssh_key(kOtherKey));
  EXPECT_EQ(testing::read_file(keys()), "a\n" + block(kOtherKey));
}

TEST_F(SshAccessTest, RevokeStripsTheBlockAndRemovesAnEmptiedFile) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::optional<std::string> after;  // none: no file afterwards
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt},
      {"only the block", block(kKey), std::nullopt},
      {"empty file", "", std::nullopt},
      {"no block: one more line feed", "a\nb\n", "a\nb\n\n"},
      {"block among lines", "a\n" + block(kKey) + "b", "a\nb\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(ssh_dir());
    if (c.before) plant(*c.before);
    auto removed = remove_managed_ssh_key();
    ASSERT_TRUE(removed) << c.name << ": " << removed.error().to_string();
    if (c.after) {
      EXPECT_EQ(testing::read_file(keys()), *c.after) << c.name;
      EXPECT_EQ(testing::file_mode(keys()), 0600u) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(keys())) << c.name;
    }
  }
  fs::remove_all(ssh_dir());
  ASSERT_TRUE(remove_managed_ssh_key());
  EXPECT_FALSE(fs::exists(ssh_dir()));  // creates nothing
}

TEST_F(SshAccessTest, RefusesAnythingButOneKeyLineAndLeavesTheFileAlone) {
  const std::string before = "ssh-rsa AAAA keep\n" + block(kOtherKey);
  const std::vector<std::string> refused = {
      "",
      "   ",
      kKey + "\ncommand=\"/bin/sh\" " + kKey,
      "command=\"/bin/sh\" " + kKey,
      "no-pty " + kKey,
      "ssh-dss AAAAB3NzaC1kc3MAAAA=",
      "ssh-ed25519",
      "ssh-ed25519 not*base64",
      key_line("ssh-rsa").replace(0, 7, "ssh-ed25519"),  // blob of another type
      "ssh-ed25519 " + foundation::base64_encode("short"),
      kKey + "\x01",
      "ssh-ed25519\t" + kKey.substr(12),  // a tab is a control character too
  };
  for (const auto& key : refused) {
    plant(before);
    auto installed = install_managed_ssh_key(key);
    ASSERT_FALSE(installed) << key;
    EXPECT_EQ(installed.error().to_string(), "managed SSH public key must be a single OpenSSH public key line") << key;
    EXPECT_EQ(testing::read_file(keys()), before) << key;
  }
  for (const char* type : {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                           "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"}) {
    EXPECT_TRUE(check_managed_ssh_public_key(key_line(type, ""))) << type;
    EXPECT_TRUE(check_managed_ssh_public_key(key_line(type, "a comment  with blanks"))) << type;
  }
}

TEST_F(SshAccessTest, NeverWritesThroughALink) {
  testing::TempDir outside{"velk-ssh-outside"};
  const auto victim = outside.write("victim", "unchanged");
  outside.mkdir("elsewhere");

  // ".ssh" as a link to another folder.
  fs::create_directory_symlink(outside / "elsewhere", ssh_dir());
  auto through_dir = install_managed_ssh_key(kKey);
  ASSERT_FALSE(through_dir);
  EXPECT_EQ(through_dir.error().kind(), foundation::DaemonError::Kind::Io);
  EXPECT_FALSE(remove_managed_ssh_key());
  EXPECT_TRUE(fs::is_empty(outside / "elsewhere"));
  fs::remove(ssh_dir());

  // A planted temporary link is replaced, not written through.
  dir_.mkdir("home/velk/.ssh");
  fs::create_symlink(victim, ssh_dir() / "authorized_keys.tmp");
  ASSERT_TRUE(install_managed_ssh_key(kKey));
  EXPECT_EQ(testing::read_file(victim), "unchanged");
  EXPECT_EQ(testing::read_file(keys()), block(kKey));
  EXPECT_FALSE(fs::exists(ssh_dir() / "authorized_keys.tmp"));

  // "authorized_keys" itself as a link.
  fs::remove(keys());
  fs::create_symlink(victim, keys());
  EXPECT_FALSE(install_managed_ssh_key(kKey));
  EXPECT_FALSE(remove_managed_ssh_key());
  EXPECT_EQ(testing::read_file(victim), "unchanged");
}

TEST_F(SshAccessTest, ModesHoldUnderAnOpenUmask) {
  const mode_t previous = ::umask(0);
  auto installed = install_managed_ssh_key(kKey);
  ::umask(previous);
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(testing::file_mode(keys()), 0600u);
  EXPECT_EQ(testing::file_mode(ssh_dir()), 0700u);
}

TEST_F(SshAccessTest, AMissingHomeNamesTheAccount) {
  fs::remove_all(dir_ / "home/velk");
  auto installed = install_managed_ssh_key(kKey);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().to_string(),
            "Managed SSH user home '" + (dir_ / "home/velk").string() +
                "' was not found; create the velk account before installing a cloud-managed SSH key.");
}

TEST(SshService, EitherUnitWillDo) {
  testing::FakeBin bin;
  const std::string systemctl = bin.program_path("systemctl").string();
  auto neither = ensure_ssh_service_is_active(systemctl);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().to_string(),
            "Neither ssh.service nor sshd.service is active on this Ondrel Agent. Enable the device SSH service before "
            "installing a cloud-managed SSH key.");
  bin.systemctl().set_unit("sshd.service", "active");
  EXPECT_TRUE(ensure_ssh_service_is_active(systemctl));
  EXPECT_EQ(bin.call_lines("systemctl").back(), "is-active sshd.service");
}

}  // namespace
}  // namespace velk::daemon::jobs
