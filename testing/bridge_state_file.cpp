#include "testing/bridge_state_file.h"

namespace velk::testing {
namespace {

std::string text(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "null"; }

std::string number(const std::optional<std::uint64_t>& value) { return value ? std::to_string(*value) : "null"; }

}  // namespace

std::string bridge_state_file(const BridgeStateFile& state) {
  return "{\n"
         "  \"version\": 1,\n"
         "  \"device_id\": " + text(state.device_id) + ",\n"
         "  \"device_name\": " + text(state.device_name) + ",\n"
         "  \"claim_code\": " + text(state.claim_code) + ",\n"
         "  \"claim_state\": " + text(state.claim_state) + ",\n"
         "  \"claim_token\": " + text(state.claim_token) + ",\n"
         "  \"credential_exchange_path\": " + text(state.credential_exchange_path) + ",\n"
         "  \"device_credential\": " + text(state.device_credential) + ",\n"
         "  \"credential_header_name\": " + text(state.credential_header_name) + ",\n"
         "  \"registered_at_unix\": " + number(state.registered_at_unix) + ",\n"
         "  \"last_registration_attempt_unix\": " + number(state.last_registration_attempt_unix) + ",\n"
         "  \"last_telemetry_attempt_unix\": " + number(state.last_telemetry_attempt_unix) + ",\n"
         "  \"last_telemetry_accepted_unix\": " + number(state.last_telemetry_accepted_unix) + ",\n"
         "  \"last_error\": " + text(state.last_error) + ",\n"
         "  \"already_registered\": " + (state.already_registered ? "true" : "false") + "\n"
         "}";
}

}  // namespace velk::testing
