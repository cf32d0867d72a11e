#pragma once
// Which job owns an application: a job that publishes, unpublishes, deletes or lays out an
// application holds it from its claim until its report is delivered (or queued), so that no sync
// publishes, replaces or withdraws it meanwhile and no second job works on it at once.

#include <optional>
#include <string>

#include "daemon/foundation/daemon_error.h"
#include "daemon/reports/job_records.h"

namespace velk::daemon::apps {

class ApplicationJobClaim {
 public:
  // For a job of one of those kinds whose payload names an application: owns it, or fails at once
  // naming the job that owns it now. A job of another kind, or without an application id (it fails
  // on its payload anyway), owns nothing.
  static foundation::Result<ApplicationJobClaim> take(const reports::CloudRemoteJob& job);

  // Hands the application back to the syncs (tunnel::ApplicationPublisherManager::hand_back).
  ~ApplicationJobClaim();
  ApplicationJobClaim(ApplicationJobClaim&& other) noexcept;
  ApplicationJobClaim& operator=(ApplicationJobClaim&&) = delete;
  ApplicationJobClaim(const ApplicationJobClaim&) = delete;
  ApplicationJobClaim& operator=(const ApplicationJobClaim&) = delete;

 private:
  explicit ApplicationJobClaim(std::optional<std::string> application_id);
  std::optional<std::string> application_id_;
};

}  // namespace velk::daemon::apps
