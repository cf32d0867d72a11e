#include "daemon/foundation/system_root.h"

#include <mutex>
#include <string>

namespace velk::daemon::foundation {
namespace {

std::mutex root_mutex;
std::filesystem::path installed_root = "/";

std::filesystem::path swap_root(std::filesystem::path root) {
  std::lock_guard lock(root_mutex);
  std::swap(installed_root, root);
  return root;
}

}  // namespace

std::filesystem::path current_system_root() {
  std::lock_guard lock(root_mutex);
  return installed_root;
}

std::filesystem::path system_path(std::string_view absolute_path) {
  std::filesystem::path root = current_system_root();
  while (!absolute_path.empty() && absolute_path.front() == '/') absolute_path.remove_prefix(1);
  if (root == "/") return std::filesystem::path("/") / std::string(absolute_path);
  return root / std::string(absolute_path);
}

ScopedSystemRoot::ScopedSystemRoot(std::filesystem::path root) : previous_(swap_root(std::move(root))) {}

ScopedSystemRoot::~ScopedSystemRoot() { swap_root(std::move(previous_)); }

}  // namespace velk::daemon::foundation
