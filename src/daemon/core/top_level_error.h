#pragma once
// The entry point's error: a message and the chain of causes beneath it, printed as
// "Error: {message}" and, when there are causes, a "Caused by:" list.

#include <string>
#include <vector>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::core {

class TopLevelError {
 public:
  static TopLevelError message(std::string text);
  // The context becomes the message; the DaemonError and its own causes follow in the chain.
  static TopLevelError with_context(std::string context, const foundation::DaemonError& cause);

  const std::string& text() const { return text_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The whole text for standard error, ending in a newline.
  std::string report() const;

 private:
  std::string text_;
  std::vector<std::string> causes_;
};

}  // namespace velk::daemon::core
