#include "daemon/foundation/state_file_lock.h"

#include <map>
#include <memory>

namespace velk::daemon::foundation {

TimedMutex& state_file_mutex(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::filesystem::path, std::unique_ptr<TimedMutex>> registry;
  std::error_code ec;
  auto key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  key = key.lexically_normal();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<TimedMutex>();
  return *slot;
}

}  // namespace velk::daemon::foundation
