#include "daemon/core/top_level_error.h"

#include <fmt/format.h>

namespace velk::daemon::core {

using foundation::DaemonError;

TopLevelError TopLevelError::message(std::string text) {
  TopLevelError e;
  e.text_ = std::move(text);
  return e;
}

TopLevelError TopLevelError::with_context(std::string context, const DaemonError& cause) {
  TopLevelError e;
  e.text_ = std::move(context);
  e.causes_.push_back(cause.to_string());
  if (cause.kind() == DaemonError::Kind::Device && cause.device_error()) {
    e.causes_.push_back(cause.device_error()->to_string());
    if (auto inner = cause.device_error()->source_text()) e.causes_.push_back(*inner);
  } else if (auto inner = cause.source_text()) {
    e.causes_.push_back(*inner);
  }
  return e;
}

std::string TopLevelError::report() const {
  std::string out = "Error: " + text_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    const bool numbered = causes_.size() > 1;
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      out += numbered ? fmt::format("\n{:>5}: ", i) : std::string("\n    ");
      // A cause of several lines (a child's standard error, say) stays inside its own entry.
      const std::string_view continuation = numbered ? "\n       " : "\n    ";
      for (const char c : causes_[i]) {
        if (c == '\n') {
          out += continuation;
        } else {
          out += c;
        }
      }
    }
  }
  out += "\n";
  return out;
}

}  // namespace velk::daemon::core
