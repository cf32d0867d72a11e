#include "daemon/apps/application_job_claim.h"

#include <array>
#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "daemon/apps/application_publisher.h"

namespace velk::daemon::apps {
namespace {

constexpr std::array<std::string_view, 4> kApplicationKinds = {
    "publish-application", "unpublish-application", "delete-application", "materialize-application-placeholder"};

std::optional<std::string> application_of(const reports::CloudRemoteJob& job) {
  if (std::ranges::find(kApplicationKinds, job.action_kind) == kApplicationKinds.end()) return std::nullopt;
  if (!job.payload || !job.payload->is_object()) return std::nullopt;
  const auto id = job.payload->find("applicationId");
  if (id == job.payload->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

foundation::Result<ApplicationJobClaim> ApplicationJobClaim::take(const reports::CloudRemoteJob& job) {
  auto application_id = application_of(job);
  if (!application_id) return ApplicationJobClaim(std::nullopt);
  if (auto holder = application_publisher().claim_for_job(*application_id,
                                                          fmt::format("job {} ({})", job.id, job.action_kind))) {
    return foundation::fail_message(
        fmt::format("application '{}' is still held by {}, which has not reported yet", *application_id, *holder));
  }
  return ApplicationJobClaim(std::move(application_id));
}

ApplicationJobClaim::ApplicationJobClaim(std::optional<std::string> application_id)
    : application_id_(std::move(application_id)) {}

ApplicationJobClaim::ApplicationJobClaim(ApplicationJobClaim&& other) noexcept
    : application_id_(std::exchange(other.application_id_, std::nullopt)) {}

ApplicationJobClaim::~ApplicationJobClaim() {
  if (application_id_) application_publisher().hand_back(*application_id_);
}

}  // namespace velk::daemon::apps
