#include "daemon/mcp/mcp_secret_key.h"

#include <optional>
#include <tuple>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "common/file_reader.h"
#include "common/json_record.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/kernel_calls.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/mcp/managed_mcp_files.h"

namespace velk::daemon::mcp {
namespace {

namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::fail;
using foundation::fail_message;

// A key file is 44 characters; this leaves room for white space around them.
constexpr std::size_t kKeyFileReadLimit = 4096;
constexpr std::size_t kMachineIdReadLimit = 4096;
constexpr std::size_t kKeyIdDigestBytes = 16;

// What one secret file encrypts, written compact with "apiKey" first.
struct CredentialPlaintext {
  std::string api_key;
  std::string token_ref;
};


}  // namespace
}  // namespace velk::daemon::mcp

template <>
struct velk::common::json::Record<velk::daemon::mcp::CredentialPlaintext> {
  using R = velk::daemon::mcp::CredentialPlaintext;
  static constexpr std::string_view name = "CredentialPlaintext";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("apiKey", &R::api_key), required("tokenRef", &R::token_ref)};
  }
};

namespace velk::daemon::mcp {
namespace {


std::optional<std::string> machine_id_from(std::string_view fixed_path) {
  auto text = common::read_utf8_file(foundation::system_path(fixed_path), {.limit = kMachineIdReadLimit});
  if (!text) return std::nullopt;
  const std::string_view trimmed = foundation::trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string machine_id() {
  for (std::string_view source : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto id = machine_id_from(source)) return std::move(*id);
  }
  return std::string(FALLBACK_MACHINE_ID);
}

foundation::Result<McpSecretKey> create_key_file(const fs::path& key_path) {
  VELK_TRY(ensure_private_folder(key_path.parent_path()));
  McpSecretKey material{};
  if (!random_bytes(material.data(), material.size())) {
    return fail_message("failed to generate MCP secret-bundle key: the system random source is unavailable");
  }
  std::string text =
      foundation::secret_base64_encode(std::string_view(reinterpret_cast<const char*>(material.data()), material.size()));
  Wiped wipe_text(text);
  VELK_TRY(write_private_file(key_path, text));
  return material;
}

}  // namespace

foundation::Result<McpSecretKey> load_or_create_mcp_secret_key_material(const fs::path& key_path) {
  if (!common::path_metadata_readable(key_path)) return create_key_file(key_path);
  auto text = common::read_utf8_file(key_path, {.limit = kKeyFileReadLimit});
  if (!text) return fail(DaemonError::io_text(std::move(text.error().text)));
  Wiped wipe_text(*text);
  auto decoded = foundation::secret_base64_decode(foundation::trim_whitespace(*text));
  if (!decoded) return fail_message("failed to decode MCP secret-bundle key: " + decoded.error().to_string());
  Wiped wipe_decoded(*decoded);
  if (decoded->size() != kMcpSecretKeyBytes) {
    return fail_message("MCP secret-bundle key must be " + std::to_string(kMcpSecretKeyBytes) + " bytes, found " +
                        std::to_string(decoded->size()));
  }
  McpSecretKey material{};
  std::copy(decoded->begin(), decoded->end(), material.begin());
  return material;
}

foundation::Result<McpSecretKey> derive_mcp_secret_key(const McpSecretKey& key_material) {
  std::string message(MCP_SECRET_KEY_LABEL);
  message.push_back('\n');
  message += machine_id();
  McpSecretKey cipher_key{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key_material.data(), static_cast<int>(key_material.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), cipher_key.data(), &length) ==
          nullptr ||
      length != cipher_key.size()) {
    return fail_message("failed to derive MCP secret-bundle cipher key");
  }
  return cipher_key;
}

bool random_bytes(void* out, std::size_t size) {
  if (sodium_init() < 0) return false;
  return static_cast<bool>(foundation::fill_random({static_cast<unsigned char*>(out), size}));
}

void wipe_bytes(void* bytes, std::size_t size) { sodium_memzero(bytes, size); }

std::string mcp_secret_key_id(const McpSecretKey& cipher_key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(cipher_key.data(), cipher_key.size(), digest, &length, EVP_sha256(), nullptr);
  return foundation::secret_base64_encode(std::string_view(reinterpret_cast<const char*>(digest), kKeyIdDigestBytes));
}

foundation::Status write_encrypted_mcp_credential(const fs::path& secret_path, const fs::path& key_path,
                                                  std::string_view token_ref, std::string_view secret) {
  VELK_TRY(ensure_private_folder(secret_path.parent_path()));
  McpSecretKey material = VELK_TRY(load_or_create_mcp_secret_key_material(key_path));
  Wiped wipe_material(material);
  McpSecretKey cipher_key = VELK_TRY(derive_mcp_secret_key(material));
  Wiped wipe_cipher_key(cipher_key);

  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  if (!random_bytes(nonce.data(), nonce.size())) {
    return fail_message("failed to generate MCP credential nonce: the system random source is unavailable");
  }
  std::string plaintext =
      common::json::to_compact(CredentialPlaintext{std::string(secret), std::string(token_ref)});
  Wiped wipe_plaintext(plaintext);
  std::string ciphertext(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long ciphertext_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          reinterpret_cast<unsigned char*>(ciphertext.data()), &ciphertext_length,
          reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), nullptr, 0, nullptr,
          nonce.data(), cipher_key.data()) != 0 ||
      ciphertext_length != ciphertext.size()) {
    return fail_message("failed to encrypt MCP credential");
  }

  const EncryptedMcpCredential record{
      .version = 1,
      .algorithm = std::string(kMcpCredentialAlgorithm),
      .key_id = mcp_secret_key_id(cipher_key),
      .token_ref = std::string(token_ref),
      .nonce = foundation::secret_base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size())),
      .ciphertext = foundation::secret_base64_encode(ciphertext)};
  return write_private_file(secret_path, common::json::to_pretty(record));
}

}  // namespace velk::daemon::mcp
