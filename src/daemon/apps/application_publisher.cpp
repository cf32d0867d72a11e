#include "daemon/apps/application_publisher.h"

#include <atomic>

namespace velk::daemon::apps {
namespace {

std::atomic<tunnel::ApplicationPublisherManager*>& installed() {
  static std::atomic<tunnel::ApplicationPublisherManager*> manager{nullptr};
  return manager;
}

}  // namespace

tunnel::ApplicationPublisherManager& application_publisher() {
  if (auto* manager = installed().load()) return *manager;
  return tunnel::APPLICATION_TUNNEL_MANAGER();
}

ScopedApplicationPublisher::ScopedApplicationPublisher(tunnel::SupervisorTimings timings)
    : manager_(std::make_unique<tunnel::ApplicationPublisherManager>(timings)),
      previous_(installed().exchange(manager_.get())) {}

ScopedApplicationPublisher::~ScopedApplicationPublisher() { installed().store(previous_); }

}  // namespace velk::daemon::apps
