#pragma once
// Refresh-job payloads and a scratch device (setup root, fake systemctl first on PATH) for the
// managed MCP tests and benchmarks.

#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json_record.h"
#include "daemon/foundation/base64.h"
#include "daemon/mcp/managed_mcp_files.h"
#include "daemon/mcp/mcp_refresh.h"
#include "daemon/mcp/mcp_secret_key.h"
#include "testing/fake_bin.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::daemon::mcp::test_support {

namespace json = common::json;

// One "servers" entry; members left unset are left out of the payload.
struct ServerSpec {
  std::string id;
  std::string name = "Server";
  std::string endpoint = "https://mcp.example/v1";
  std::string secret = "sk-test-secret";
  std::string key_prefix = "sk-test";
  std::optional<bool> is_required;
  std::optional<std::string> skill_name;
  std::optional<std::string> skill_description;
  std::optional<std::string> system_prompt_addition;
  std::string token_ref = "mcp-key";
  std::string auth_type = "bearer";
  std::optional<std::string> header_name;
  std::vector<std::string> tools = {"applications.create"};

  json::Value to_value() const {
    json::Value auth{{"type", auth_type}, {"tokenRef", token_ref}};
    if (header_name) auth["headerName"] = *header_name;
    json::Value entry{{"keyPrefix", key_prefix},
                      {"secret", secret},
                      {"mcpServer",
                       {{"id", id},
                        {"name", name},
                        {"endpoint", endpoint},
                        {"auth", auth},
                        {"capabilities", json::Value::array({"tools"})},
                        {"tools", tools}}}};
    if (is_required) entry["isRequired"] = *is_required;
    if (skill_name) entry["skillName"] = *skill_name;
    if (skill_description) entry["skillDescription"] = *skill_description;
    if (system_prompt_addition) entry["systemPromptAddition"] = *system_prompt_addition;
    return entry;
  }
};

inline json::Value refresh_payload(const std::vector<ServerSpec>& servers) {
  json::Value list = json::Value::array();
  for (const auto& s : servers) list.push_back(s.to_value());
  return json::Value{{"configPath", "/ignored/config.yaml"}, {"servers", list}};
}

// Every regular file below `root`, as paths relative to it.
inline std::set<std::string> files_below(const std::filesystem::path& root) {
  std::set<std::string> files;
  if (!std::filesystem::exists(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(std::filesystem::relative(entry.path(), root).string());
  }
  return files;
}

// The files below the runtime root after a refresh with one required server,
// "velk-attested-context", whose skill is `skill`.
inline std::set<std::string> required_server_files(const std::string& skill) {
  return {"config/mcp-servers/velk-managed-mcp-servers.json", "config/mcp-servers/velk-attested-context.json",
          "secrets/mcp-velk-attested-context.json", "config/skills/" + skill + ".json",
          "config/system-prompts/" + skill + ".md"};
}

// A setup root and a fake systemctl that knows the gateway unit, first on PATH.
class ScratchDevice {
 public:
  ScratchDevice() {
    bin_.systemctl().set_unit(std::string(kOndrelGatewayUnit), "active");
    env_.set("PATH", bin_.path_with_bin_first());
  }

  const std::filesystem::path& setup_root() const { return setup_.path(); }
  ManagedMcpLayout layout() const {
    return ManagedMcpLayout::from_paths(provisioner::ProvisionerPaths::from_setup_root(setup_.path()));
  }
  std::filesystem::path runtime_root() const { return setup_ / "runtime/ondrel"; }
  testing::FakeBin& bin() { return bin_; }
  std::vector<std::string> systemctl_calls() const { return bin_.call_lines("systemctl"); }

 private:
  testing::TempDir setup_{"velk-mcp"};
  testing::FakeBin bin_;
  testing::ScopedEnv env_;
};

// The plaintext of an EncryptedMcpCredential record, as the agent runtime decrypts it.
inline std::string decrypt_credential(const json::Value& record, const McpSecretKey& cipher_key) {
  const std::string nonce = foundation::base64_decode(record.at("nonce").get<std::string>()).value();
  const std::string sealed = foundation::base64_decode(record.at("ciphertext").get<std::string>()).value();
  if (sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return "<too short>";
  std::string plain(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
                                                 reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                                                 nullptr, 0, reinterpret_cast<const unsigned char*>(nonce.data()),
                                                 cipher_key.data()) != 0) {
    return "<does not decrypt>";
  }
  plain.resize(length);
  return plain;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t previous_;
};

}  // namespace velk::daemon::mcp::test_support
