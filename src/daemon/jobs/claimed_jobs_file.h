#pragma once
// The claimed-job records file itself (jobs/claimed_jobs.h says what it holds): its reading, with
// the keys this build does not know kept aside, and its changes, each a reload, change and write
// under the file's lock through the state-file facility (foundation/state_writes.h), which holds
// what the disk refuses. For claimed_jobs.cpp's flow of a claim.

#include <filesystem>
#include <functional>
#include <string>

#include "daemon/foundation/daemon_error.h"
#include "daemon/jobs/claimed_jobs.h"

namespace velk::daemon::jobs {

// Reloads the records (what this process holds first), applies `change` and, when it changed
// something or a refused write waits, writes them. Whatever becomes of the write, the change holds
// for this process; the error says that it did not reach the disk, and why.
foundation::Status change_records(const std::filesystem::path& path, const std::function<bool(ClaimedJobs&)>& change);

// Adds `job_id` to the accepted ids, the most recent last: a ring of kRememberedAccepted.
void remember_accepted(ClaimedJobs& records, const std::string& job_id);

}  // namespace velk::daemon::jobs
