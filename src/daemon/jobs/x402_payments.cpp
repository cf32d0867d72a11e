#include "daemon/jobs/x402_payments.h"

#include <optional>
#include <tuple>

#include <cryptopp/keccak.h>
#include <fmt/format.h>
#include <secp256k1.h>
#include <sodium.h>

#include "common/file_reader.h"
#include "common/json_record.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/mcp/managed_mcp_files.h"
#include "daemon/mcp/mcp_secret_key.h"

namespace velk::daemon::jobs {
namespace {

namespace fs = std::filesystem;
using foundation::DaemonError;

struct WalletCredential {
  std::string encrypted_secret_path;
  std::string key_path;
  std::string algorithm;
};

struct OndrelWalletConfig {
  std::string wallet_id;
  std::string custody_mode;
  std::optional<std::string> payout_destination;
  WalletCredential credential;
};

struct EncryptedWalletSecret {
  std::uint32_t version = 1;
  std::string algorithm;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
};

struct WalletSecretPlaintext {
  std::string private_key;
};

}  // namespace
}  // namespace velk::daemon::jobs

template <>
struct velk::common::json::Record<velk::daemon::jobs::WalletCredential> {
  using R = velk::daemon::jobs::WalletCredential;
  static constexpr std::string_view name = "WalletCredential";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("encrypted_secret_path", &R::encrypted_secret_path), required("key_path", &R::key_path),
                      required("algorithm", &R::algorithm)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::jobs::OndrelWalletConfig> {
  using R = velk::daemon::jobs::OndrelWalletConfig;
  static constexpr std::string_view name = "OndrelWalletConfig";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("wallet_id", &R::wallet_id), required("custody_mode", &R::custody_mode),
                      nullable("payout_destination", &R::payout_destination), required("credential", &R::credential)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::jobs::EncryptedWalletSecret> {
  using R = velk::daemon::jobs::EncryptedWalletSecret;
  static constexpr std::string_view name = "EncryptedWalletSecret";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("version", &R::version), required("algorithm", &R::algorithm),
                      required("key_id", &R::key_id), required("nonce", &R::nonce),
                      required("ciphertext", &R::ciphertext)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::jobs::WalletSecretPlaintext> {
  using R = velk::daemon::jobs::WalletSecretPlaintext;
  static constexpr std::string_view name = "WalletSecretPlaintext";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("private_key", &R::private_key)};
  }
};

namespace velk::daemon::jobs {
namespace {

std::string_view as_text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

class Secp256k1Context {
 public:
  Secp256k1Context() : context_(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {}
  ~Secp256k1Context() { secp256k1_context_destroy(context_); }
  Secp256k1Context(const Secp256k1Context&) = delete;
  Secp256k1Context& operator=(const Secp256k1Context&) = delete;
  const secp256k1_context* get() const { return context_; }

 private:
  secp256k1_context* context_;
};

}  // namespace

std::string sanitize_wallet_id(std::string_view wallet_id) {
  const std::string_view trimmed = foundation::trim_whitespace(wallet_id);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t length = foundation::utf8_char_length(trimmed, i);
    const char c = trimmed[i];
    const bool kept = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    out += kept ? c : '_';
    i += length;
  }
  return out;
}

fs::path wallet_secrets_dir(const fs::path& setup_root) { return setup_root / "runtime" / "secrets"; }

fs::path wallet_key_material_path(const fs::path& secrets_dir) { return secrets_dir / "install-secrets.key"; }

fs::path wallet_config_path(const fs::path& setup_root, std::string_view wallet_id) {
  return setup_root / "runtime" / "ondrel" / "config" / "wallets" / (sanitize_wallet_id(wallet_id) + ".json");
}

fs::path wallet_secret_path(const fs::path& secrets_dir, std::string_view wallet_id) {
  return secrets_dir / ("wallet-" + sanitize_wallet_id(wallet_id) + ".json");
}

foundation::Result<bool> wallet_secret_exists(const fs::path& wallet_secret_file) {
  auto present = common::path_present(wallet_secret_file);
  if (!present) return foundation::fail(DaemonError::io_text(std::move(present.error().text)));
  return *present;
}

foundation::Result<fs::path> process_sync_wallet_metadata_job(const fs::path& setup_root, const fs::path& secrets_dir,
                                                              const WalletMetadataPayload& payload) {
  const fs::path config_path = wallet_config_path(setup_root, payload.wallet_id);
  const fs::path secret_path = wallet_secret_path(secrets_dir, payload.wallet_id);
  // The runtime's configuration tree is the agent runtime's: its folders are walked without
  // following a link planted there, and the file is replaced through the folder's descriptor.
  auto folder = foundation::open_folder_refusing_planted_links(config_path.parent_path(), true);
  if (!folder) return foundation::fail(folder.error().to_error());
  const OndrelWalletConfig config{
      .wallet_id = payload.wallet_id,
      .custody_mode = payload.custody_mode,
      .payout_destination = payload.payout_destination,
      .credential = {.encrypted_secret_path = foundation::decode_utf8_lossy(secret_path.native()),
                     .key_path = std::string(kWalletConfigKeyPath),
                     .algorithm = std::string(kWalletSecretAlgorithm)}};
  std::string text;
  try {
    text = common::json::to_pretty(config);
  } catch (const std::exception& error) {
    return foundation::fail(DaemonError::json(error.what()));
  }
  VELK_TRY(foundation::write_file_atomically_at(folder->get(), config_path.filename(), text,
                                                foundation::with_extension(config_path, "json.tmp").filename(),
                                                std::nullopt));
  return config_path;
}

foundation::Result<std::string> wallet_address(const WalletPrivateKey& private_key) {
  const Secp256k1Context context;
  secp256k1_pubkey public_key;
  if (!secp256k1_ec_seckey_verify(context.get(), private_key.data()) ||
      !secp256k1_ec_pubkey_create(context.get(), &public_key, private_key.data())) {
    return foundation::fail_message("wallet private key is not a valid secp256k1 key");
  }
  std::array<unsigned char, 65> uncompressed{};
  std::size_t length = uncompressed.size();
  if (!secp256k1_ec_pubkey_serialize(context.get(), uncompressed.data(), &length, &public_key,
                                     SECP256K1_EC_UNCOMPRESSED) ||
      length != uncompressed.size()) {
    return foundation::fail_message("failed to serialize wallet public key");
  }
  std::array<unsigned char, 32> digest{};
  CryptoPP::Keccak_256 keccak;
  keccak.CalculateDigest(digest.data(), uncompressed.data() + 1, uncompressed.size() - 1);
  return "0x" + lower_hex(digest.data() + 12, 20);
}

foundation::Result<std::string> generate_and_store_wallet_keypair(const fs::path& key_material_file,
                                                                  const fs::path& wallet_secret_file) {
  WalletPrivateKey private_key{};
  mcp::Wiped wipe_private_key(private_key);
  // Redrawn in the vanishing case of a value secp256k1 refuses.
  std::optional<std::string> address;
  while (!address) {
    if (!mcp::random_bytes(private_key.data(), private_key.size())) {
      return foundation::fail_message("failed to generate wallet private key: the system random source is unavailable");
    }
    if (auto derived = wallet_address(private_key)) address = std::move(*derived);
  }
  std::string plaintext = common::json::to_compact(
      WalletSecretPlaintext{"0x" + lower_hex(private_key.data(), private_key.size())});
  mcp::Wiped wipe_plaintext(plaintext);

  VELK_TRY(mcp::ensure_private_folder(wallet_secret_file.parent_path()));
  mcp::McpSecretKey material = VELK_TRY(mcp::load_or_create_mcp_secret_key_material(key_material_file));
  mcp::Wiped wipe_material(material);
  mcp::McpSecretKey cipher_key = VELK_TRY(mcp::derive_mcp_secret_key(material));
  mcp::Wiped wipe_cipher_key(cipher_key);

  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  if (!mcp::random_bytes(nonce.data(), nonce.size())) {
    return foundation::fail_message("failed to generate wallet secret nonce: the system random source is unavailable");
  }
  std::string ciphertext(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long ciphertext_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(ciphertext.data()),
                                                 &ciphertext_length,
                                                 reinterpret_cast<const unsigned char*>(plaintext.data()),
                                                 plaintext.size(), nullptr, 0, nullptr, nonce.data(),
                                                 cipher_key.data()) != 0 ||
      ciphertext_length != ciphertext.size()) {
    return foundation::fail_message("failed to encrypt wallet secret");
  }
  const EncryptedWalletSecret record{.version = 1,
                                     .algorithm = std::string(kWalletSecretAlgorithm),
                                     .key_id = mcp::mcp_secret_key_id(cipher_key),
                                     .nonce = foundation::secret_base64_encode(as_text(nonce.data(), nonce.size())),
                                     .ciphertext = foundation::secret_base64_encode(ciphertext)};
  // 0600 from creation through a fresh "wallet-{id}.json.tmp": never a stale file's old mode.
  VELK_TRY(mcp::write_private_file(wallet_secret_file, common::json::to_pretty(record)));
  return *address;
}

}  // namespace velk::daemon::jobs
