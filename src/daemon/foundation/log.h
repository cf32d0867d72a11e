#pragma once
// Structured log events: one line per event with UTC time, level, target, message and
// name=value fields. Targets: "velk_daemon" for the daemon, "velk_tunnel::..." for the tunnel.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velk::daemon::foundation::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string value;
};

inline constexpr std::string_view kDaemonTarget = "velk_daemon";
// A field value longer than this is cut (after whole UTF-8 characters) and ends in "…".
inline constexpr std::size_t kMaxFieldValueBytes = 1024;

// Emits one event. Cheap when the target's level filters it out.
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
bool enabled(Level level, std::string_view target);

// Level filter: comma-separated directives, each a level ("warn") or a target prefix and a level
// ("velk_tunnel=debug", "velk_daemon::x=off"); the longest matching target prefix wins, the bare
// level covers every other target. Levels: trace, debug, info, warn (warning), error, off.
// Returns false, and leaves the default "info" in force, when the text does not parse.
bool set_filter(std::string_view directives);

// Makes the stdout subscriber the process-wide one, with the filter from `directives` (none or
// unparsable: "info"). Only the first call installs; later ones return false.
bool install_global_subscriber(const char* directives);

// Test hook: every emitted line (after filtering) is also handed to each observer.
using Observer = std::function<void(Level level, std::string_view target, const std::string& line)>;
int add_observer(Observer observer);
void remove_observer(int id);

inline void trace(std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Trace, kDaemonTarget, m, f); }
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Debug, kDaemonTarget, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Info, kDaemonTarget, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Warn, kDaemonTarget, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Error, kDaemonTarget, m, f); }

}  // namespace velk::daemon::foundation::log
