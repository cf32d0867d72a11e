#include "daemon/mcp/mcp_secret_key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/system_root.h"
#include "daemon/mcp/mcp_test_support.h"
#include "testing/temp_dir.h"

namespace velk::daemon::mcp {
namespace {

namespace fs = std::filesystem;

McpSecretKey counting_material() {
  McpSecretKey material{};
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i);
  return material;
}

std::string hex(const McpSecretKey& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string_view as_text(const McpSecretKey& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The agent runtime's side of the derivation, written from its description.
McpSecretKey reference_cipher_key(const McpSecretKey& material, std::string_view machine_id) {
  const std::string message = std::string(MCP_SECRET_KEY_LABEL) + "\n" + std::string(machine_id);
  McpSecretKey key{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), material.data(), static_cast<int>(material.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data(), &length);
  return key;
}

// A scratch machine: its "/etc" and "/var/lib/dbus" under a temp root.
class MachineRoot {
 public:
  MachineRoot() : root_(dir_.path()) {}
  const testing::TempDir& dir() const { return dir_; }
  void etc(std::string_view text) { dir_.write("etc/machine-id", text); }
  void dbus(std::string_view text) { dir_.write("var/lib/dbus/machine-id", text); }

 private:
  testing::TempDir dir_;
  foundation::ScopedSystemRoot root_;
};

// Computed outside the code under test: `openssl mac -digest SHA256 -macopt hexkey:0001..1f -in
// <label, line feed, machine id> HMAC`, then the first 16 bytes of `openssl dgst -sha256` of it in Base64.
TEST(McpSecretKeyKnownAnswer, FixedMaterialAndMachineIdGiveFixedKeyAndKeyId) {
  const struct {
    const char* machine_id_file;  // nullptr: no machine-id file at all
    const char* cipher_key_hex;
    const char* key_id;
  } cases[] = {
      {"5f2b1c9e8d7a4b3c9e0f1a2b3c4d5e6f\n", "a2de5331d9bca7fab68fce201661da0b27683aa17581fbf70b5fe6215548227e",
       "jVGuy9Pl8WZ3lSvuOZW/LQ=="},
      {nullptr, "258cf04f0874d2d160c91a0fd6d3fdcc97a572fe954dd1d54ae9144621e4525c", "/dU/p6zaBjD1Z2xTSOIhog=="},
  };
  for (const auto& c : cases) {
    MachineRoot machine;
    if (c.machine_id_file) machine.etc(c.machine_id_file);
    auto key = derive_mcp_secret_key(counting_material());
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_EQ(hex(*key), c.cipher_key_hex);
    EXPECT_EQ(mcp_secret_key_id(*key), c.key_id);
  }
}

TEST(McpSecretKeyDerivation, MachineIdSources) {
  const struct {
    const char* what;
    std::optional<std::string> etc;
    std::optional<std::string> dbus;
    std::string used;
  } cases[] = {
      {.what = "etc with a line feed", .etc = "abc\n", .dbus = "dbus-id", .used = "abc"},
      {.what = "etc surrounded by white space", .etc = "  abc \t\n", .used = "abc"},
      {.what = "empty etc", .etc = "", .dbus = "dbus-id\n", .used = "dbus-id"},
      {.what = "white-space etc", .etc = " \n", .dbus = "dbus-id", .used = "dbus-id"},
      {.what = "no etc", .dbus = "dbus-id", .used = "dbus-id"},
      {.what = "neither gives text", .etc = " ", .dbus = "\n", .used = std::string(FALLBACK_MACHINE_ID)},
      {.what = "no files", .used = std::string(FALLBACK_MACHINE_ID)},
      {.what = "etc not UTF-8", .etc = "\xff\xfe", .dbus = "dbus-id", .used = "dbus-id"},
  };
  for (const auto& c : cases) {
    MachineRoot machine;
    if (c.etc) machine.etc(*c.etc);
    if (c.dbus) machine.dbus(*c.dbus);
    auto key = derive_mcp_secret_key(counting_material());
    ASSERT_TRUE(key) << c.what;
    EXPECT_EQ(hex(*key), hex(reference_cipher_key(counting_material(), c.used))) << c.what;
  }
  // A folder in the file's place is a read error, which only moves the search on.
  MachineRoot machine;
  machine.dir().mkdir("etc/machine-id");
  machine.dbus("dbus-id");
  EXPECT_EQ(hex(derive_mcp_secret_key(counting_material()).value()),
            hex(reference_cipher_key(counting_material(), "dbus-id")));
}

TEST(McpSecretKeyDerivation, DifferentMachinesGiveDifferentKeysAndIds) {
  MachineRoot machine;
  machine.etc("one");
  const McpSecretKey first = derive_mcp_secret_key(counting_material()).value();
  EXPECT_EQ(first, derive_mcp_secret_key(counting_material()).value());
  machine.etc("two");
  const McpSecretKey second = derive_mcp_secret_key(counting_material()).value();
  EXPECT_NE(first, second);
  EXPECT_NE(mcp_secret_key_id(first), mcp_secret_key_id(second));
}

TEST(McpSecretKeyFile, ExistingKeyFiles) {
  const std::string valid = foundation::base64_encode(as_text(counting_material()));
  const std::string short_key = foundation::base64_encode(std::string(31, 'k'));
  const struct {
    const char* what;
    std::string text;
    std::string error;  // empty: reads as the counting material
  } cases[] = {
      {"plain", valid, ""},
      {"trailing line feed", valid + "\n", ""},
      {"surrounded by spaces", "  " + valid + "  ", ""},
      {"no padding", valid.substr(0, 43), "failed to decode MCP secret-bundle key: invalid Base64 length 43"},
      {"URL-safe characters", "-_" + valid.substr(2), "failed to decode MCP secret-bundle key: invalid Base64 text"},
      {"empty", "", "MCP secret-bundle key must be 32 bytes, found 0"},
      {"white space only", " \n\t", "MCP secret-bundle key must be 32 bytes, found 0"},
      {"31 bytes", short_key, "MCP secret-bundle key must be 32 bytes, found 31"},
      {"not UTF-8", "\xff" + valid, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto key_path = dir.write("phase3/install-secrets.key", c.text, fs::perms(0640));
    auto material = load_or_create_mcp_secret_key_material(key_path);
    if (c.error.empty()) {
      ASSERT_TRUE(material) << c.what << ": " << material.error().to_string();
      EXPECT_EQ(*material, counting_material()) << c.what;
    } else {
      ASSERT_FALSE(material) << c.what;
      EXPECT_NE(material.error().to_string().find(c.error), std::string::npos) << c.what << ": " << material.error().to_string();
    }
    // An existing key file is never changed.
    EXPECT_EQ(testing::read_file(key_path), c.text) << c.what;
    EXPECT_EQ(testing::file_mode(key_path), 0640u) << c.what;
  }
}

// Only a key path with nothing there makes a new key: one the look fails on (here a link that
// leads round in a loop, as a disk that answers EIO would) is an error, and is left in place.
TEST(McpSecretKeyFile, AKeyThatCannotBeLookedAtIsNotReplaced) {
  testing::TempDir dir;
  const auto key_path = dir.mkdir("phase3") / "install-secrets.key";
  fs::create_symlink(dir / "phase3/other", key_path);
  fs::create_symlink(key_path, dir / "phase3/other");
  auto material = load_or_create_mcp_secret_key_material(key_path);
  ASSERT_FALSE(material);
  EXPECT_EQ(material.error().to_string(),
            "I/O error: Too many levels of symbolic links (os error 40) (path: " + key_path.string() + ")");
  EXPECT_TRUE(fs::is_symlink(key_path));
}

TEST(McpCredentialEncryption, FirstEncryptionCreatesTheKeyAndTheRuntimeCanDecrypt) {
  MachineRoot machine;
  machine.etc("0123456789abcdef\n");
  testing::TempDir setup;
  const auto key_path = setup / "phase3/install-secrets.key";
  const auto secret_path = setup / "runtime/ondrel/secrets/mcp-github.json";
  ASSERT_TRUE(write_encrypted_mcp_credential(secret_path, key_path, "mcp-key", "a\"b\\c"));

  const std::string key_text = testing::read_file(key_path);
  EXPECT_EQ(key_text.size(), 44u);
  EXPECT_EQ(key_text.find('\n'), std::string::npos);
  EXPECT_EQ(testing::file_mode(key_path), 0600u);
  EXPECT_EQ(testing::file_mode(key_path.parent_path()), 0700u);
  EXPECT_EQ(testing::file_mode(secret_path), 0600u);
  EXPECT_EQ(testing::file_mode(secret_path.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(setup / "phase3/install-secrets.key.tmp"));
  EXPECT_FALSE(fs::exists(setup / "runtime/ondrel/secrets/mcp-github.json.tmp"));

  McpSecretKey material{};
  const std::string raw = foundation::base64_decode(key_text).value();
  ASSERT_EQ(raw.size(), material.size());
  std::copy(raw.begin(), raw.end(), material.begin());
  const McpSecretKey key = reference_cipher_key(material, "0123456789abcdef");

  const std::string text = testing::read_file(secret_path);
  EXPECT_NE(text.back(), '\n');
  auto record = common::json::parse_value(text).value();
  EXPECT_EQ(common::json::to_pretty(common::json::parse_ordered(text).value()), text) << "written pretty";
  EXPECT_EQ(record["version"], 1);
  EXPECT_EQ(record["algorithm"], "XChaCha20-Poly1305");
  EXPECT_EQ(record["tokenRef"], "mcp-key");
  const std::string expected_plaintext = R"({"apiKey":"a\"b\\c","tokenRef":"mcp-key"})";
  EXPECT_EQ(test_support::decrypt_credential(record, key), expected_plaintext);
  EXPECT_EQ(foundation::base64_decode(record["nonce"].get<std::string>()).value().size(), 24u);
  EXPECT_EQ(foundation::base64_decode(record["ciphertext"].get<std::string>()).value().size(),
            expected_plaintext.size() + 16);
  const std::string key_id = record["keyId"];
  EXPECT_EQ(key_id.size(), 24u);
  EXPECT_TRUE(key_id.ends_with("=="));
  EXPECT_EQ(key_id, mcp_secret_key_id(key));
  // The key order of the record.
  EXPECT_LT(text.find("\"version\""), text.find("\"algorithm\""));
  EXPECT_LT(text.find("\"keyId\""), text.find("\"tokenRef\""));
  EXPECT_LT(text.find("\"nonce\""), text.find("\"ciphertext\""));
  for (std::string_view leaked : {std::string_view("a\\\"b"), std::string_view(key_text)}) {
    EXPECT_EQ(text.find(leaked), std::string::npos);
  }
}

TEST(McpCredentialEncryption, EachEncryptionDrawsANewNonceUnderTheSameKey) {
  MachineRoot machine;
  testing::TempDir setup;
  const auto key_path = setup / "phase3/install-secrets.key";
  std::vector<common::json::Value> records;
  for (const char* name : {"one.json", "two.json"}) {
    ASSERT_TRUE(write_encrypted_mcp_credential(setup / "secrets" / name, key_path, "t", "same secret"));
    records.push_back(common::json::parse_value(testing::read_file(setup / "secrets" / name)).value());
  }
  EXPECT_NE(records[0]["nonce"], records[1]["nonce"]);
  EXPECT_NE(records[0]["ciphertext"], records[1]["ciphertext"]);
  EXPECT_EQ(records[0]["keyId"], records[1]["keyId"]);
}

TEST(McpCredentialEncryption, ADamagedKeyFileStopsTheEncryptionAndStays) {
  MachineRoot machine;
  testing::TempDir setup;
  const auto key_path = setup.write("phase3/install-secrets.key", "not base64!");
  auto written = write_encrypted_mcp_credential(setup / "secrets/mcp-x.json", key_path, "t", "the-secret");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "failed to decode MCP secret-bundle key: invalid Base64 length 11");
  EXPECT_EQ(testing::read_file(key_path), "not base64!");
  EXPECT_FALSE(fs::exists(setup / "secrets/mcp-x.json"));
}

}  // namespace
}  // namespace velk::daemon::mcp
