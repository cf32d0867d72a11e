#pragma once
// The cloud bridge state file as the daemon saves it, for tests that compare the file byte for
// byte: all fifteen keys in their order, two-space indent, an absent value as null.

#include <cstdint>
#include <optional>
#include <string>

namespace velk::testing {

struct BridgeStateFile {
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> claim_code;
  std::optional<std::string> claim_state;
  std::optional<std::string> claim_token;
  std::optional<std::string> credential_exchange_path;
  std::optional<std::string> device_credential;
  std::optional<std::string> credential_header_name;
  std::optional<std::uint64_t> registered_at_unix;
  std::optional<std::uint64_t> last_registration_attempt_unix;
  std::optional<std::uint64_t> last_telemetry_attempt_unix;
  std::optional<std::uint64_t> last_telemetry_accepted_unix;
  std::optional<std::string> last_error;
  bool already_registered = false;
};

// Texts go between quotes as they are: a test's texts hold nothing JSON would escape.
std::string bridge_state_file(const BridgeStateFile& state = {});

}  // namespace velk::testing
