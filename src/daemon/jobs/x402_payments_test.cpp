#include "daemon/jobs/x402_payments.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/mcp/mcp_secret_key.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

namespace fs = std::filesystem;

WalletPrivateKey key_from_hex(std::string_view hex) {
  WalletPrivateKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i * 2, 2)), nullptr, 16));
  return key;
}

TEST(WalletAddress, KnownKeysAndRefusedOnes) {
  WalletPrivateKey one{};
  one[31] = 1;
  EXPECT_EQ(wallet_address(one).value(), "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  EXPECT_FALSE(wallet_address(WalletPrivateKey{}));  // zero
  // The group order itself is out of range.
  EXPECT_FALSE(wallet_address(key_from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141")));
}

TEST(WalletIds, SanitisedPerCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" my wallet! ", "my_wallet_"}, {"a-B_9", "a-B_9"}, {"\xc3\xa9t\xc3\xa9", "_t_"}, {"  ", ""}, {"a.b/c", "a_b_c"},
      {"\xff" "x", "_x"}};
  for (const auto& [id, sanitised] : cases) EXPECT_EQ(sanitize_wallet_id(id), sanitised) << id;
  EXPECT_EQ(wallet_secret_path("/s", " my wallet! "), fs::path("/s/wallet-my_wallet_.json"));
  EXPECT_EQ(wallet_config_path("/r", ""), fs::path("/r/runtime/ondrel/config/wallets/.json"));
}

class WalletFilesTest : public ::testing::Test {
 protected:
  WalletFilesTest() { dir_.write("root/etc/machine-id", "0123456789abcdef\n"); }

  // The cipher key as the agent runtime derives it: HMAC-SHA-256 of the label and machine id.
  mcp::McpSecretKey cipher_key() const {
    const std::string material_b64 = testing::read_file(secrets_ / "install-secrets.key");
    const auto material = foundation::base64_decode(foundation::trim_whitespace(material_b64)).value();
    const std::string message = "velk-ondrel-secret-bundle-key\n0123456789abcdef";
    mcp::McpSecretKey key{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), material.data(), static_cast<int>(material.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data(), &length);
    return key;
  }

  testing::TempDir dir_{"velk-wallet"};
  foundation::ScopedSystemRoot root_{dir_ / "root"};
  fs::path setup_ = dir_ / "setup";
  fs::path secrets_ = wallet_secrets_dir(setup_);
};

TEST_F(WalletFilesTest, ConfigurationIsWrittenByteExact) {
  const WalletMetadataPayload payload{" my wallet! ", "velk_brokered", std::nullopt, "active"};
  auto path = process_sync_wallet_metadata_job(setup_, secrets_, payload);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, setup_ / "runtime/ondrel/config/wallets/my_wallet_.json");
  EXPECT_EQ(testing::read_file(*path),
            "{\n"
            "  \"wallet_id\": \" my wallet! \",\n"
            "  \"custody_mode\": \"velk_brokered\",\n"
            "  \"payout_destination\": null,\n"
            "  \"credential\": {\n"
            "    \"encrypted_secret_path\": \"" + (secrets_ / "wallet-my_wallet_.json").string() + "\",\n"
            "    \"key_path\": \"/var/lib/velk-ondrel/secrets/install-secrets.key\",\n"
            "    \"algorithm\": \"XChaCha20-Poly1305\"\n"
            "  }\n"
            "}");
  EXPECT_FALSE(fs::exists(secrets_));
}

// The runtime tree may be changed by the agent runtime's account (here: group-writable): a link
// planted for "config" or "wallets" is refused, and nothing is written where it leads.
TEST_F(WalletFilesTest, APlantedLinkInTheRuntimeTreeIsRefused) {
  const WalletMetadataPayload payload{"w", "velk_brokered", std::nullopt, "active"};
  testing::TempDir outside{"velk-wallet-outside"};
  for (const fs::path linked : {"config", "config/wallets"}) {
    const fs::path ondrel = setup_ / "runtime/ondrel";
    fs::remove_all(ondrel);
    fs::create_directories((ondrel / linked).parent_path());
    fs::permissions(ondrel, fs::perms(0770));
    fs::permissions((ondrel / linked).parent_path(), fs::perms(0770));
    fs::create_directory_symlink(outside.path(), ondrel / linked);
    auto path = process_sync_wallet_metadata_job(setup_, secrets_, payload);
    ASSERT_FALSE(path) << linked;
    EXPECT_EQ(path.error().to_string(), "refusing to follow the symbolic link at " + (ondrel / linked).string());
    EXPECT_TRUE(fs::is_empty(outside.path())) << linked;
  }
}

TEST_F(WalletFilesTest, GeneratedKeyDecryptsToItsAddressAndStaysPrivate) {
  testing::TempDir outside{"velk-wallet-outside"};
  const auto victim = outside.write("victim", "unchanged");
  const auto secret = wallet_secret_path(secrets_, " my wallet! ");
  // A stale world-readable temporary file, then a planted link: neither is reused.
  for (bool as_link : {false, true}) {
    fs::remove_all(secrets_);
    fs::create_directories(secrets_);
    const auto temp = secrets_ / "wallet-my_wallet_.json.tmp";
    if (as_link) {
      fs::create_symlink(victim, temp);
    } else {
      dir_.write(fs::relative(temp, dir_.path()), "stale", fs::perms(0644));
    }
    const mode_t previous = ::umask(0);
    auto address = generate_and_store_wallet_keypair(wallet_key_material_path(secrets_), secret);
    ::umask(previous);
    ASSERT_TRUE(address) << address.error().to_string();
    EXPECT_EQ(testing::file_mode(secret), 0600u);
    EXPECT_EQ(testing::file_mode(secrets_), 0700u);
    EXPECT_EQ(testing::file_mode(secrets_ / "install-secrets.key"), 0600u);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(testing::read_file(victim), "unchanged");

    const auto record = common::json::parse_value(testing::read_file(secret)).value();
    EXPECT_EQ(record["version"], 1);
    EXPECT_EQ(record["algorithm"], "XChaCha20-Poly1305");
    const auto key = cipher_key();
    EXPECT_EQ(record["key_id"], mcp::mcp_secret_key_id(key));
    EXPECT_EQ(record["key_id"].get<std::string>().size(), 24u);
    const auto nonce = foundation::base64_decode(record["nonce"].get<std::string>()).value();
    const auto ciphertext = foundation::base64_decode(record["ciphertext"].get<std::string>()).value();
    ASSERT_EQ(nonce.size(), 24u);
    std::string plaintext(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long length = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  reinterpret_cast<unsigned char*>(plaintext.data()), &length, nullptr,
                  reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size(), nullptr, 0,
                  reinterpret_cast<const unsigned char*>(nonce.data()), key.data()),
              0);
    ASSERT_EQ(plaintext.size(), 84u);
    ASSERT_TRUE(plaintext.starts_with("{\"private_key\":\"0x") && plaintext.ends_with("\"}")) << "format";
    const std::string hex = plaintext.substr(18, 64);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(wallet_address(key_from_hex(hex)).value(), *address);
    EXPECT_EQ(address->size(), 42u);
  }
}

}  // namespace
}  // namespace velk::daemon::jobs
