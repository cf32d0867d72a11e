#pragma once
// The publisher registry the application jobs use: the process-wide APPLICATION_TUNNEL_MANAGER,
// or one that a test installed with scaled-down supervisor timings.

#include <memory>

#include "tunnel/publisher.h"

namespace velk::daemon::apps {

tunnel::ApplicationPublisherManager& application_publisher();

// Installs a registry of its own for the guard's lifetime; its entries go with it.
class ScopedApplicationPublisher {
 public:
  explicit ScopedApplicationPublisher(tunnel::SupervisorTimings timings);
  ~ScopedApplicationPublisher();
  ScopedApplicationPublisher(const ScopedApplicationPublisher&) = delete;
  ScopedApplicationPublisher& operator=(const ScopedApplicationPublisher&) = delete;

 private:
  std::unique_ptr<tunnel::ApplicationPublisherManager> manager_;
  tunnel::ApplicationPublisherManager* previous_;
};

}  // namespace velk::daemon::apps
