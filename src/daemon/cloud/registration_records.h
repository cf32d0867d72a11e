#pragma once
// The two unsigned calls of a new device: registration (answered with the device id and claim
// token) and the claim-token exchange (answered with the device credential).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "daemon/health/network_addresses.h"

namespace velk::daemon::cloud {

// The values of one registration, in the order of the request body.
struct CloudRegistrationPayload {
  std::string serial_number;
  std::string device_name;
  std::optional<std::string> site;
  std::string firmware_version;
  std::string ondrel_version;
  std::string model_provider;
  std::int32_t gateway_count = 0;
  std::optional<std::string> local_address;
  std::vector<health::DeviceNetworkAddress> network_addresses;
  bool operator==(const CloudRegistrationPayload&) const = default;
};

// The body on the wire: "site" and "localAddress" always written (null when absent),
// "networkAddresses" left out when the list is empty.
struct DeviceRegistrationRequest {
  std::string serial_number;
  std::string device_name;
  std::optional<std::string> site;
  std::string firmware_version;
  std::string ondrel_version;
  std::string model_provider;
  std::int32_t gateway_count = 0;
  std::optional<std::string> local_address;
  std::optional<std::vector<health::DeviceNetworkAddress>> network_addresses;

  static DeviceRegistrationRequest from_payload(const CloudRegistrationPayload& payload) {
    DeviceRegistrationRequest request{payload.serial_number, payload.device_name,     payload.site,
                                      payload.firmware_version, payload.ondrel_version, payload.model_provider,
                                      payload.gateway_count,    payload.local_address,  std::nullopt};
    if (!payload.network_addresses.empty()) request.network_addresses = payload.network_addresses;
    return request;
  }
};

struct DeviceRegistrationResponse {
  std::string device_id;
  std::string device_name;
  std::string claim_code;
  std::string claim_state;
  std::string registered_at_iso;
  std::string claim_token;
  std::string credential_exchange_path;
};

struct DeviceCredentialExchangeRequest {
  std::string claim_token;
};

struct DeviceCredentialExchangeResponse {
  std::string device_id;
  std::string device_credential;
  std::string credential_header_name;
  std::string issued_at_iso;
};

}  // namespace velk::daemon::cloud

template <>
struct velk::common::json::Record<velk::daemon::cloud::DeviceRegistrationRequest> {
  using R = velk::daemon::cloud::DeviceRegistrationRequest;
  static constexpr std::string_view name = "DeviceRegistrationRequest";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("serialNumber", &R::serial_number),
                      required("deviceName", &R::device_name),
                      nullable("site", &R::site),
                      required("firmwareVersion", &R::firmware_version),
                      required("ondrelVersion", &R::ondrel_version),
                      required("modelProvider", &R::model_provider),
                      required("gatewayCount", &R::gateway_count),
                      nullable("localAddress", &R::local_address),
                      optional("networkAddresses", &R::network_addresses)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::cloud::DeviceRegistrationResponse> {
  using R = velk::daemon::cloud::DeviceRegistrationResponse;
  static constexpr std::string_view name = "DeviceRegistrationResponse";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("deviceId", &R::device_id),
                      required("deviceName", &R::device_name),
                      required("claimCode", &R::claim_code),
                      required("claimState", &R::claim_state),
                      required("registeredAtIso", &R::registered_at_iso),
                      required("claimToken", &R::claim_token),
                      required("credentialExchangePath", &R::credential_exchange_path)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::cloud::DeviceCredentialExchangeRequest> {
  using R = velk::daemon::cloud::DeviceCredentialExchangeRequest;
  static constexpr std::string_view name = "DeviceCredentialExchangeRequest";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("claimToken", &R::claim_token)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::cloud::DeviceCredentialExchangeResponse> {
  using R = velk::daemon::cloud::DeviceCredentialExchangeResponse;
  static constexpr std::string_view name = "DeviceCredentialExchangeResponse";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("deviceId", &R::device_id),
                      required("deviceCredential", &R::device_credential),
                      required("credentialHeaderName", &R::credential_header_name),
                      required("issuedAtIso", &R::issued_at_iso)};
  }
};
