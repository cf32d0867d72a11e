#include "testing/log_capture.h"

namespace velk::testing {

namespace log = daemon::foundation::log;

LogCapture::LogCapture() {
  observer_id_ = log::add_observer([this](log::Level level, std::string_view target, const std::string& line) {
    const auto at = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    entries_.push_back({level, std::string(target), line, at});
  });
}

LogCapture::~LogCapture() { log::remove_observer(observer_id_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.line);
  return out;
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::string LogCapture::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& e : entries_) out += e.line + "\n";
  return out;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.line.find(text) != std::string::npos;
  return n;
}

std::vector<std::chrono::steady_clock::time_point> LogCapture::times_of(std::string_view text) const {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const auto& e : entries_) {
    if (e.line.find(text) != std::string::npos) times.push_back(e.at);
  }
  return times;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace velk::testing
