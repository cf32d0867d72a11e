#pragma once
// The records of "cloud-outbox.json": the queued cloud writes, one of five kinds each, and one
// retry record per entry key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/json_record.h"
#include "daemon/reports/job_records.h"
#include "daemon/reports/turn_records.h"
#include "daemon/telemetry/telemetry_records.h"

namespace velk::daemon::outbox {

namespace outbox_entry {

struct Telemetry {
  std::uint64_t queued_at_unix = 0;
  std::string device_id;
  telemetry::DeviceTelemetryIngestRequest request;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const Telemetry&) const = default;
};

struct JobStatus {
  std::uint64_t queued_at_unix = 0;
  std::string device_id;
  std::string job_id;
  reports::DeviceJobUpdateRequest request;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const JobStatus&) const = default;
};

// The bundle's job id travels inside its request ("jobId").
struct SupportBundle {
  std::uint64_t queued_at_unix = 0;
  std::string device_id;
  reports::SupportBundleIngestRequest request;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const SupportBundle&) const = default;
};

struct GatewayTurnChunk {
  std::uint64_t queued_at_unix = 0;
  std::string device_id;
  std::string turn_id;
  reports::StreamGatewayTurnChunkRequest request;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const GatewayTurnChunk&) const = default;
};

struct GatewayTurnComplete {
  std::uint64_t queued_at_unix = 0;
  std::string device_id;
  std::string turn_id;
  reports::CompleteGatewayTurnRequest request;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const GatewayTurnComplete&) const = default;
};

}  // namespace outbox_entry

// One queued write. In the file: an object tagged by "kind", written first, followed by the
// kind's own keys in declared order.
using CloudOutboxEntry = std::variant<outbox_entry::Telemetry, outbox_entry::JobStatus, outbox_entry::SupportBundle,
                                      outbox_entry::GatewayTurnChunk, outbox_entry::GatewayTurnComplete>;

struct CloudOutboxRetryState {
  std::uint32_t attempts = 0;
  std::uint64_t next_attempt_unix = 0;
  std::uint64_t last_attempt_unix = 0;
  std::optional<std::string> last_error;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const CloudOutboxRetryState&) const = default;
};

struct CloudOutbox {
  std::uint16_t version = 1;
  std::vector<CloudOutboxEntry> entries;               // queue order, oldest first
  std::map<std::string, CloudOutboxRetryState> retry;  // by entry key, written in byte order
  common::json::Value kept;                            // keys a later build wrote
  bool operator==(const CloudOutbox&) const = default;
};

}  // namespace velk::daemon::outbox

template <>
struct velk::common::json::Record<velk::daemon::outbox::outbox_entry::Telemetry> {
  using R = velk::daemon::outbox::outbox_entry::Telemetry;
  static constexpr std::string_view name = "Telemetry";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("queued_at_unix", &R::queued_at_unix), required("device_id", &R::device_id),
                      required("request", &R::request)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::outbox::outbox_entry::JobStatus> {
  using R = velk::daemon::outbox::outbox_entry::JobStatus;
  static constexpr std::string_view name = "JobStatus";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("queued_at_unix", &R::queued_at_unix), required("device_id", &R::device_id),
                      required("job_id", &R::job_id), required("request", &R::request)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::outbox::outbox_entry::SupportBundle> {
  using R = velk::daemon::outbox::outbox_entry::SupportBundle;
  static constexpr std::string_view name = "SupportBundle";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("queued_at_unix", &R::queued_at_unix), required("device_id", &R::device_id),
                      required("request", &R::request)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::outbox::outbox_entry::GatewayTurnChunk> {
  using R = velk::daemon::outbox::outbox_entry::GatewayTurnChunk;
  static constexpr std::string_view name = "GatewayTurnChunk";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("queued_at_unix", &R::queued_at_unix), required("device_id", &R::device_id),
                      required("turn_id", &R::turn_id), required("request", &R::request)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::outbox::outbox_entry::GatewayTurnComplete> {
  using R = velk::daemon::outbox::outbox_entry::GatewayTurnComplete;
  static constexpr std::string_view name = "GatewayTurnComplete";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("queued_at_unix", &R::queued_at_unix), required("device_id", &R::device_id),
                      required("turn_id", &R::turn_id), required("request", &R::request)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::outbox::CloudOutboxRetryState> {
  using R = velk::daemon::outbox::CloudOutboxRetryState;
  static constexpr std::string_view name = "CloudOutboxRetryState";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("attempts", &R::attempts), required("nextAttemptUnix", &R::next_attempt_unix),
                      required("lastAttemptUnix", &R::last_attempt_unix), nullable("lastError", &R::last_error)};
  }
};
