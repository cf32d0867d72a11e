#pragma once
// The records of a remote job on the wire: the job the cloud hands out, the device's terminal
// report, the support-bundle upload, and the completion a job handler (in jobs or apps) returns.
// The two outgoing records are also the "request" of "job-status" and "support-bundle" outbox
// entries, so they keep one key layout everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_record.h"

namespace velk::daemon::reports {

struct CloudRemoteJob {
  std::string id;
  std::string device_id;
  std::string action_kind;
  std::string state;
  std::int32_t progress_percent = 0;
  std::string created_at_iso;
  std::string updated_at_iso;
  std::string summary;
  std::optional<common::json::Value> payload;  // absent and null both mean none
  bool operator==(const CloudRemoteJob&) const = default;
};

struct DeviceJobUpdateRequest {
  std::string state;  // "succeeded" or "failed"
  std::int32_t progress_percent = 0;
  std::string summary;
  std::optional<std::string> ondrel_session_id;  // left out when absent, never null
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const DeviceJobUpdateRequest&) const = default;
};

struct SupportBundleIngestRequest {
  std::optional<std::string> job_id;  // each of the three written as null when absent
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string artifact_json;  // the bundle document as JSON text, not a nested object
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const SupportBundleIngestRequest&) const = default;
};

// What one job handler returns; the job pass turns it into a report. Never serialised.
struct CloudJobCompletion {
  std::string state;  // "succeeded" or "failed"
  std::string summary;
  std::int32_t progress_percent = 100;
  std::optional<std::string> support_bundle_artifact;  // only after a collect-support-bundle job
  std::optional<std::string> agent_session_id;
  bool operator==(const CloudJobCompletion&) const = default;
};

}  // namespace velk::daemon::reports

template <>
struct velk::common::json::Record<velk::daemon::reports::CloudRemoteJob> {
  using R = velk::daemon::reports::CloudRemoteJob;
  static constexpr std::string_view name = "CloudRemoteJob";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("id", &R::id),
                      required("deviceId", &R::device_id),
                      required("actionKind", &R::action_kind),
                      required("state", &R::state),
                      required("progressPercent", &R::progress_percent),
                      required("createdAtIso", &R::created_at_iso),
                      required("updatedAtIso", &R::updated_at_iso),
                      required("summary", &R::summary),
                      optional("payload", &R::payload)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::reports::DeviceJobUpdateRequest> {
  using R = velk::daemon::reports::DeviceJobUpdateRequest;
  static constexpr std::string_view name = "DeviceJobUpdateRequest";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("state", &R::state),
                      required("progressPercent", &R::progress_percent),
                      required("summary", &R::summary),
                      optional("ondrelSessionId", &R::ondrel_session_id)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::reports::SupportBundleIngestRequest> {
  using R = velk::daemon::reports::SupportBundleIngestRequest;
  static constexpr std::string_view name = "SupportBundleIngestRequest";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{nullable("jobId", &R::job_id),
                      nullable("fileName", &R::file_name),
                      nullable("contentType", &R::content_type),
                      required("artifactJson", &R::artifact_json)};
  }
};
