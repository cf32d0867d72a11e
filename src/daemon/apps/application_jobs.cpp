#include "daemon/apps/application_jobs.h"

namespace velk::daemon::apps {

foundation::Result<jobs::CloudJobCompletion> materialize_application_placeholder(const jobs::CloudRemoteJob&,
                                                                                 std::string_view) {
  return foundation::fail_message("materialize-application-placeholder is not available yet");
}

foundation::Result<jobs::CloudJobCompletion> delete_application(const jobs::CloudRemoteJob&, std::string_view) {
  return foundation::fail_message("delete-application is not available yet");
}

}  // namespace velk::daemon::apps
