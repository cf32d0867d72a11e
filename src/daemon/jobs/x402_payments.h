#pragma once
// The x402 payment wallet of the agent runtime: its configuration file, and for a device-held
// ("velk_brokered") wallet a secp256k1 key kept encrypted at rest under the device's secret-bundle
// key. Only the public address leaves the device.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "daemon/jobs/device_job_payloads.h"

namespace velk::daemon::jobs {

inline constexpr std::string_view kWalletBrokeredCustody = "velk_brokered";
inline constexpr std::string_view kWalletSecretAlgorithm = "XChaCha20-Poly1305";
// What the configuration names as its key file, whatever the setup root: the agent runtime's own
// lookup, not the file the encryption used.
inline constexpr std::string_view kWalletConfigKeyPath = "/var/lib/velk-ondrel/secrets/install-secrets.key";

using WalletPrivateKey = std::array<std::uint8_t, 32>;

// Trimmed; every character but an ASCII letter, digit or "-" becomes one "_".
std::string sanitize_wallet_id(std::string_view wallet_id);

// {setup_root}/runtime/secrets
std::filesystem::path wallet_secrets_dir(const std::filesystem::path& setup_root);
// {secrets_dir}/install-secrets.key
std::filesystem::path wallet_key_material_path(const std::filesystem::path& secrets_dir);
// {setup_root}/runtime/ondrel/config/wallets/{sanitised id}.json
std::filesystem::path wallet_config_path(const std::filesystem::path& setup_root, std::string_view wallet_id);
// {secrets_dir}/wallet-{sanitised id}.json
std::filesystem::path wallet_secret_path(const std::filesystem::path& secrets_dir, std::string_view wallet_id);

// Whether the file is there (following links); an error where that cannot be told, so that a
// secret that is there is never taken for none.
foundation::Result<bool> wallet_secret_exists(const std::filesystem::path& wallet_secret_file);

// Writes the wallet configuration (through "{id}.json.tmp") and returns its path.
foundation::Result<std::filesystem::path> process_sync_wallet_metadata_job(const std::filesystem::path& setup_root,
                                                                           const std::filesystem::path& secrets_dir,
                                                                           const WalletMetadataPayload& payload);

// "0x" and the last 20 bytes of Keccak-256 over the uncompressed public key's two coordinates, in
// lower-case hex. A key that secp256k1 refuses (zero, or not below the group order) is an error.
foundation::Result<std::string> wallet_address(const WalletPrivateKey& private_key);

// Draws a key, encrypts {"private_key":"0x…"} under the cipher key of `key_material_file`
// (created when missing) and writes it to `wallet_secret_file`, 0600 from creation, in a 0700
// folder. Returns the public address.
foundation::Result<std::string> generate_and_store_wallet_keypair(const std::filesystem::path& key_material_file,
                                                                  const std::filesystem::path& wallet_secret_file);

}  // namespace velk::daemon::jobs
