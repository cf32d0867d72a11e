#pragma once
// The placeholder and delete jobs of an application's project folder.

#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "daemon/reports/job_records.h"

namespace velk::daemon::apps {

// "materialize-application-placeholder": creates the project folder, writes the placeholder page
// unless the folder holds a page of its own, and rewrites "velk.manifest.json".
foundation::Result<reports::CloudJobCompletion> materialize_application_placeholder(const reports::CloudRemoteJob& job,
                                                                                    std::string_view device_name);

// "delete-application": stops the application's tunnel, then removes its project folder.
foundation::Result<reports::CloudJobCompletion> delete_application(const reports::CloudRemoteJob& job,
                                                                   std::string_view device_name);

}  // namespace velk::daemon::apps
