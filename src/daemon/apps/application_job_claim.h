#pragma once
// Which job owns an application: a job that publishes, unpublishes, deletes or lays out an
// application holds it from its claim until the cloud has accepted its report, so that no sync
// publishes, replaces or withdraws it meanwhile and no second job works on it at once. A report
// that waits (in the outbox, or in the job's record across a restart) keeps the application held:
// the listings the cloud gives until it has the report may still show what the job undid.

#include <optional>
#include <string>

#include "daemon/foundation/daemon_error.h"
#include "daemon/reports/job_records.h"

namespace velk::daemon::apps {

// The application a job of one of those kinds names in its payload; none for another kind, or
// without an application id (it fails on its payload anyway).
std::optional<std::string> application_of_job(const reports::CloudRemoteJob& job);

class ApplicationJobClaim {
 public:
  // For a job of one of those kinds: owns its application, or fails at once naming the job that
  // runs on it now. A job whose report still waits does not stand in the way: the new one takes
  // the application over, and it is handed back once every such report was accepted. A job of
  // another kind owns nothing.
  static foundation::Result<ApplicationJobClaim> take(const reports::CloudRemoteJob& job);

  // The job's report was not accepted: it waits, and the application stays held after this claim
  // goes, until report_settled() for this job.
  void keep_until_report_settled();

  // At start, before any sync: a job an earlier run of the daemon recorded and whose report the
  // cloud has not accepted holds its application as a waiting report does (called in the order
  // the jobs were claimed).
  static void hold_recorded(const std::string& application_id, const reports::CloudRemoteJob& job);
  // The report of `job_id` was accepted, or left the outbox for good: its hold ends, and once no
  // job holds the application it is handed back to the syncs
  // (tunnel::ApplicationPublisherManager::hand_back), taken down when the latest job on it was an
  // unpublish or a delete.
  static void report_settled(const std::string& application_id, const std::string& job_id);

  // Hands the application back unless the report waits (keep_until_report_settled).
  ~ApplicationJobClaim();
  ApplicationJobClaim(ApplicationJobClaim&& other) noexcept;
  ApplicationJobClaim& operator=(ApplicationJobClaim&&) = delete;
  ApplicationJobClaim(const ApplicationJobClaim&) = delete;
  ApplicationJobClaim& operator=(const ApplicationJobClaim&) = delete;

 private:
  ApplicationJobClaim(std::optional<std::string> application_id, std::string job_id);
  std::optional<std::string> application_id_;
  std::string job_id_;
  bool kept_ = false;
};

}  // namespace velk::daemon::apps
