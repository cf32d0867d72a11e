#pragma once
// The device's secret-bundle key and the encryption of one MCP credential with it. The key
// material (32 random bytes) lives only in its key file; the cipher key is derived from it and
// the machine id on every use and never stored. The payment wallet uses the same operations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::mcp {

// Both texts are part of the key derivation that the agent runtime repeats to read the secret
// files: changing either one makes every secret file written before unreadable. Neither is a
// secret (the key material is), so they are fixed here and are not settings.
inline constexpr std::string_view MCP_SECRET_KEY_LABEL = "velk-ondrel-secret-bundle-key";
inline constexpr std::string_view FALLBACK_MACHINE_ID = "velk-ondrel-unknown-machine";
static_assert(MCP_SECRET_KEY_LABEL.size() == 29);
static_assert(FALLBACK_MACHINE_ID.size() == 27);

inline constexpr std::size_t kMcpSecretKeyBytes = 32;
using McpSecretKey = std::array<std::uint8_t, kMcpSecretKeyBytes>;

// The key material in `key_path` (standard padded Base64, white space around it allowed). An
// absent file is created: its folder gets 0700, the file 44 Base64 characters, 0600 from creation.
// An existing file is only read, never changed or regenerated.
foundation::Result<McpSecretKey> load_or_create_mcp_secret_key_material(const std::filesystem::path& key_path);

// HMAC-SHA-256 keyed with the material over the label, a line feed and the machine id (the
// trimmed "/etc/machine-id", else "/var/lib/dbus/machine-id", else FALLBACK_MACHINE_ID).
foundation::Result<McpSecretKey> derive_mcp_secret_key(const McpSecretKey& key_material);

// Random bytes from the system source; false when libsodium cannot reach it.
bool random_bytes(void* out, std::size_t size);

// Zeroes memory in a way the compiler does not drop.
void wipe_bytes(void* bytes, std::size_t size);

// Wipes key bytes and plaintexts when an operation ends, however it ends.
template <class Bytes>
class Wiped {
 public:
  explicit Wiped(Bytes& bytes) : bytes_(bytes) {}
  ~Wiped() { wipe_bytes(bytes_.data(), bytes_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  Bytes& bytes_;
};

// Standard padded Base64 of the first 16 bytes of SHA-256 of the cipher key: 24 characters.
std::string mcp_secret_key_id(const McpSecretKey& cipher_key);

// Encrypts {"apiKey":secret,"tokenRef":token_ref} with XChaCha20-Poly1305 under the cipher key of
// `key_path` and a fresh nonce, and writes the EncryptedMcpCredential record to `secret_path`
// (its folder 0700, the file 0600 from creation). No error text holds the key or the secret.
foundation::Status write_encrypted_mcp_credential(const std::filesystem::path& secret_path,
                                                  const std::filesystem::path& key_path, std::string_view token_ref,
                                                  std::string_view secret);

}  // namespace velk::daemon::mcp
