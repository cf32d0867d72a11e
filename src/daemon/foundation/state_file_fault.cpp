#include "daemon/foundation/state_file_fault.h"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"

namespace velk::daemon::foundation {

StateFileFault::StateFileFault(std::string name, std::string path, std::string consequence)
    : name_(std::move(name)), path_(std::move(path)), consequence_(std::move(consequence)) {}

void StateFileFault::failed(std::string_view action, const DaemonError& error) {
  // The same errno is the same fault whatever path or detail its text names.
  const std::string fault = error.error_number() != 0
                                ? fmt::format("{}: os error {}", action, error.error_number())
                                : fmt::format("{}: {}", action, error.to_string());
  if (said_key_ != fault) {
    said_key_ = fault;
    said_ = fmt::format("{}: {}", action, error.to_string());
    log::warn(fmt::format("{} cannot be {}; {}", name_, action == "read" ? "read" : "written", consequence_),
              {{"path", path_}, {"error", error.to_string()}});
  }
  back_off_ = back_off_ == std::chrono::steady_clock::duration{}
                  ? std::chrono::steady_clock::duration(kFirstBackOff)
                  : std::min<std::chrono::steady_clock::duration>(back_off_ * 2, kLongestBackOff);
  next_attempt_ = current_clock().steady_now() + back_off_;
}

void StateFileFault::refused(std::string_view reason) {
  if (refused_ && said_ == reason) return;
  refused_ = true;
  said_ = std::string(reason);
  said_key_ = said_;
  log::warn(fmt::format("{} {}; kept as it is, and {}", name_, reason, consequence_), {{"path", path_}});
}

void StateFileFault::succeeded() {
  back_off_ = {};
  refused_ = false;
  if (!said_) return;
  log::info(fmt::format("{} is written again", name_), {{"path", path_}, {"after", *said_}});
  said_.reset();
  said_key_.reset();
}

bool StateFileFault::due() const {
  if (refused_) return false;
  return !said_ || current_clock().steady_now() >= next_attempt_;
}

}  // namespace velk::daemon::foundation
