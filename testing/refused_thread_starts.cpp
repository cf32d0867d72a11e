#include "testing/refused_thread_starts.h"

#include <pthread.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "testing/refused_openat2.h"

namespace velk::testing {

std::string with_thread_starts_refused(const std::function<void()>& body) {
  std::string outcome;
  std::thread([&] {
    // The filter stays on this thread only, which ends with the body.
    if (!refuse_syscall(SYS_clone3, EAGAIN) || !refuse_syscall(SYS_clone, EAGAIN)) {
      outcome = std::string("the refusal could not be put in place: ") + std::strerror(errno);
      return;
    }
    pthread_t probe{};
    const int started = ::pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    if (started == 0) {
      ::pthread_join(probe, nullptr);
      outcome = "a thread still started under the refusal";
      return;
    }
    try {
      body();
    } catch (const std::exception& e) {
      outcome = std::string("threw: ") + e.what();
    } catch (...) {
      outcome = "threw";
    }
  }).join();
  return outcome;
}

}  // namespace velk::testing
