#pragma once
// Reading a job's payload as its record, and the completion of a job that succeeded, with the
// texts every application job uses.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/reports/job_records.h"

namespace velk::daemon::apps {

// "{kind} job payload was missing" when the payload is absent or null, "{kind} job payload was
// invalid: {reader error}" when it does not read as T.
template <class T>
foundation::Result<T> read_job_payload(const reports::CloudRemoteJob& job, std::string_view action_kind) {
  if (!job.payload || job.payload->is_null()) return foundation::fail_message(fmt::format("{} job payload was missing", action_kind));
  auto payload = common::json::from_value<T>(*job.payload);
  if (!payload) {
    return foundation::fail_message(fmt::format("{} job payload was invalid: {}", action_kind, payload.error().text));
  }
  return std::move(*payload);
}

inline reports::CloudJobCompletion succeeded_job(std::string summary) {
  return reports::CloudJobCompletion{.state = "succeeded", .summary = std::move(summary), .progress_percent = 100};
}

}  // namespace velk::daemon::apps
