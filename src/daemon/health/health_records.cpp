#include "daemon/health/health_records.h"

#include <cmath>

#include "common/json_record_impl.h"

namespace velk::daemon::health {

std::string_view overall_text(RuntimeOverall overall) {
  switch (overall) {
    case RuntimeOverall::Healthy: return "healthy";
    case RuntimeOverall::Degraded: return "degraded";
    case RuntimeOverall::Critical: return "critical";
  }
  return "critical";
}

std::string_view overall_debug_text(RuntimeOverall overall) {
  switch (overall) {
    case RuntimeOverall::Healthy: return "Healthy";
    case RuntimeOverall::Degraded: return "Degraded";
    case RuntimeOverall::Critical: return "Critical";
  }
  return "Critical";
}

common::json::Value to_tree(const RuntimeHealthSnapshot& snapshot) {
  common::json::Value tree = common::json::to_value(snapshot);
  // A load average that is not a number is null in every form of the record.
  const auto& load = snapshot.resources.load_average_1m;
  if (load && !std::isfinite(*load)) tree["resources"]["load_average_1m"] = nullptr;
  return tree;
}

}  // namespace velk::daemon::health
