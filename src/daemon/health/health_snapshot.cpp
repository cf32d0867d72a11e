#include "daemon/health/health_snapshot.h"

#include "daemon/foundation/unix_time.h"
#include "daemon/health/bootstrap_view.h"
#include "daemon/health/health_summary.h"
#include "daemon/health/network_checks.h"
#include "daemon/health/resource_readings.h"
#include "daemon/health/runtime_artifacts_check.h"
#include "daemon/health/service_checks.h"
#include "daemon/health/setup_activation.h"

namespace velk::daemon::health {

foundation::Result<RuntimeHealthSnapshot> collect_health_snapshot(const foundation::RuntimeDaemonConfig& config,
                                                                  const SystemReadings& system) {
  const SetupActivationContext context = load_setup_activation_context(config.setup_root);
  auto bootstrap = collect_bootstrap_snapshot(config.state_path, context);
  if (!bootstrap) return foundation::fail(std::move(bootstrap.error()));

  RuntimeHealthSnapshot snapshot;
  snapshot.services = collect_service_health(config.systemctl_bin, config.services);
  snapshot.resources = collect_resource_snapshot(config.disk_mount, system);
  snapshot.network = collect_network_snapshot(config, *bootstrap);
  snapshot.runtime_artifacts = collect_runtime_artifact_snapshot(config.setup_root, *bootstrap, context);
  snapshot.bootstrap = std::move(*bootstrap);
  auto [overall, hints] = summarize_health(snapshot.bootstrap, snapshot.services, snapshot.resources,
                                           snapshot.network, snapshot.runtime_artifacts);
  snapshot.overall = overall;
  snapshot.remediation_hints = std::move(hints);
  // Read last, so the record is never older than its slowest check.
  snapshot.generated_at_unix = foundation::now_unix_seconds();
  snapshot.version = 2;
  return snapshot;
}

}  // namespace velk::daemon::health
