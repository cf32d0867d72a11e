#include "daemon/foundation/thread_name.h"

#include <pthread.h>
#include <unistd.h>

namespace velk::daemon::foundation {
namespace {

thread_local std::optional<std::string> given_name;

}  // namespace

void set_current_thread_name(std::string name) {
  std::string kernel_name = name.substr(0, 15);
  kernel_name.resize(kernel_name.find('\0') == std::string::npos ? kernel_name.size() : kernel_name.find('\0'));
  pthread_setname_np(pthread_self(), kernel_name.c_str());
  given_name = std::move(name);
}

std::optional<std::string> current_thread_name() {
  if (given_name) return given_name;
  if (gettid() == getpid()) return std::string("main");
  return std::nullopt;
}

std::uint64_t thread_name_hash(std::string_view name) {
  std::uint64_t hash = 0;
  for (const char c : name) hash = hash * 31 + static_cast<unsigned char>(c);
  return hash;
}

std::uint64_t thread_id() {
  const auto name = current_thread_name();
  return thread_name_hash(name ? std::string_view(*name) : std::string_view("unnamed"));
}

}  // namespace velk::daemon::foundation
