#pragma once
// Where the daemon finds the machine's fixed files ("/etc/machine-id", "/proc/...", "/sys/...",
// "/home/velk", "/var/lib/velk-ondrel/..."): below a process-wide root, "/" on a real device.
// Tests move the root into a scratch folder with ScopedSystemRoot, as they move the clock.

#include <filesystem>
#include <string_view>

namespace velk::daemon::foundation {

// `absolute_path` below the current root: "/proc/meminfo" under root "/tmp/x" is
// "/tmp/x/proc/meminfo"; under "/" it is unchanged. A relative path is taken as below the root too.
std::filesystem::path system_path(std::string_view absolute_path);

// The root in force ("/" unless a test installed another).
std::filesystem::path current_system_root();

// Installs `root` process-wide for the guard's lifetime, then restores the previous one.
class ScopedSystemRoot {
 public:
  explicit ScopedSystemRoot(std::filesystem::path root);
  ~ScopedSystemRoot();
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace velk::daemon::foundation
