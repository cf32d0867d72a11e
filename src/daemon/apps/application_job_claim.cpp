#include "daemon/apps/application_job_claim.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "daemon/apps/application_publisher.h"

namespace velk::daemon::apps {
namespace {

constexpr std::array<std::string_view, 4> kApplicationKinds = {
    "publish-application", "unpublish-application", "delete-application", "materialize-application-placeholder"};
// The kinds that leave their application down.
constexpr std::array<std::string_view, 2> kTakingDownKinds = {"unpublish-application", "delete-application"};

bool takes_down(const reports::CloudRemoteJob& job) {
  return std::ranges::find(kTakingDownKinds, job.action_kind) != kTakingDownKinds.end();
}

std::string holder_of(const reports::CloudRemoteJob& job) {
  return fmt::format("job {} ({})", job.id, job.action_kind);
}

// The jobs that hold one application: the one running on it, and those whose report waits. The
// publisher's registry owns the application for the jobs while any is here.
struct Holding {
  std::optional<std::string> running;          // its holder text
  std::map<std::string, std::string> waiting;  // job id -> holder text
  bool taken_down = false;                     // by the latest job on it
  bool empty() const { return !running && waiting.empty(); }
};

struct Holdings {
  std::mutex mu;  // taken before the registry's own
  std::map<std::string, Holding> by_application;
  tunnel::ApplicationPublisherManager* registry = nullptr;  // whose they are

  // Under mu: a registry installed since (a test's) starts with no job holding anything.
  void follow_registry() {
    auto* now = &application_publisher();
    if (now == registry) return;
    registry = now;
    by_application.clear();
  }

  // Under mu: the registry owns the application for the jobs from its first holder on.
  Holding* open(const std::string& application_id, const std::string& holder, std::optional<std::string>& refused) {
    auto [it, fresh] = by_application.try_emplace(application_id);
    if (fresh) {
      if (auto other = application_publisher().claim_for_job(application_id, holder)) {
        by_application.erase(it);
        refused = std::move(other);
        return nullptr;
      }
    }
    return &it->second;
  }
  // Under mu: once no job holds it, the syncs have it back.
  void close_if_empty(const std::string& application_id) {
    auto it = by_application.find(application_id);
    if (it == by_application.end() || !it->second.empty()) return;
    const bool taken_down = it->second.taken_down;
    by_application.erase(it);
    application_publisher().hand_back(application_id, taken_down);
  }
};

Holdings& holdings() {
  static auto* held = new Holdings();  // outlives the publisher's threads at exit
  return *held;
}

}  // namespace

std::optional<std::string> application_of_job(const reports::CloudRemoteJob& job) {
  if (std::ranges::find(kApplicationKinds, job.action_kind) == kApplicationKinds.end()) return std::nullopt;
  if (!job.payload || !job.payload->is_object()) return std::nullopt;
  const auto id = job.payload->find("applicationId");
  if (id == job.payload->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

foundation::Result<ApplicationJobClaim> ApplicationJobClaim::take(const reports::CloudRemoteJob& job) {
  auto application_id = application_of_job(job);
  if (!application_id) return ApplicationJobClaim(std::nullopt, job.id);
  const std::string holder = holder_of(job);
  auto& h = holdings();
  std::lock_guard lock(h.mu);
  h.follow_registry();
  std::optional<std::string> refused;
  Holding* holding = h.open(*application_id, holder, refused);
  if (holding == nullptr || holding->running) {
    const std::string& by = holding ? *holding->running : *refused;
    return foundation::fail_message(
        fmt::format("application '{}' is still held by {}, which has not reported yet", *application_id, by));
  }
  holding->waiting.erase(job.id);  // a recorded job run again
  holding->running = holder;
  holding->taken_down = takes_down(job);
  return ApplicationJobClaim(std::move(application_id), job.id);
}

void ApplicationJobClaim::keep_until_report_settled() { kept_ = true; }

void ApplicationJobClaim::hold_recorded(const std::string& application_id, const reports::CloudRemoteJob& job) {
  auto& h = holdings();
  std::lock_guard lock(h.mu);
  h.follow_registry();
  const std::string holder = holder_of(job);
  std::optional<std::string> refused;
  if (Holding* holding = h.open(application_id, holder, refused)) {
    holding->waiting.emplace(job.id, holder);
    holding->taken_down = takes_down(job);  // the records keep the order the jobs were claimed in
  }
}

void ApplicationJobClaim::report_settled(const std::string& application_id, const std::string& job_id) {
  auto& h = holdings();
  std::lock_guard lock(h.mu);
  auto it = h.by_application.find(application_id);
  if (it == h.by_application.end()) return;
  it->second.waiting.erase(job_id);
  h.close_if_empty(application_id);
}

ApplicationJobClaim::ApplicationJobClaim(std::optional<std::string> application_id, std::string job_id)
    : application_id_(std::move(application_id)), job_id_(std::move(job_id)) {}

ApplicationJobClaim::ApplicationJobClaim(ApplicationJobClaim&& other) noexcept
    : application_id_(std::exchange(other.application_id_, std::nullopt)),
      job_id_(std::move(other.job_id_)),
      kept_(other.kept_) {}

ApplicationJobClaim::~ApplicationJobClaim() {
  if (!application_id_) return;
  auto& h = holdings();
  std::lock_guard lock(h.mu);
  auto it = h.by_application.find(*application_id_);
  if (it == h.by_application.end()) return;
  if (kept_ && it->second.running) it->second.waiting.emplace(job_id_, *it->second.running);
  it->second.running.reset();
  h.close_if_empty(*application_id_);
}

}  // namespace velk::daemon::apps
