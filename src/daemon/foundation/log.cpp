// Minimal event sink; replaced by the spdlog-based one when logging is initialised.
#include "daemon/foundation/log.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace velk::daemon::foundation::log {

namespace {
std::mutex& observers_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<int, Observer>& observers() {
  static std::map<int, Observer> o;
  return o;
}
}  // namespace

int add_observer(Observer observer) {
  std::lock_guard lock(observers_mutex());
  static int next = 0;
  observers().emplace(++next, std::move(observer));
  return next;
}

void remove_observer(int id) {
  std::lock_guard lock(observers_mutex());
  observers().erase(id);
}

bool enabled(Level level, std::string_view) { return level >= Level::Info; }

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  static std::mutex mu;
  std::string line = fmt::format("{} {}: {}", static_cast<int>(level), target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  {
    std::lock_guard lock(observers_mutex());
    for (auto& [id, o] : observers()) o(level, target, line);
  }
  std::lock_guard lock(mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace velk::daemon::foundation::log
