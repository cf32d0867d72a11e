#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

DaemonError DaemonError::io(int error_number) {
  DaemonError e(Kind::Io, common::os_error_text(error_number));
  e.error_number_ = error_number;
  return e;
}
DaemonError DaemonError::io(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return io(ec.value());
  return DaemonError(Kind::Io, ec.message());
}
DaemonError DaemonError::io_text(std::string os_text) { return DaemonError(Kind::Io, std::move(os_text)); }
DaemonError DaemonError::json(std::string text) { return DaemonError(Kind::Json, std::move(text)); }
DaemonError DaemonError::device(common::DeviceError error) {
  DaemonError e(Kind::Device, error.to_string());
  e.device_ = std::move(error);
  return e;
}
DaemonError DaemonError::message(std::string text) { return DaemonError(Kind::Message, std::move(text)); }
DaemonError DaemonError::rolled_back(std::string text) {
  DaemonError e(Kind::Message, std::move(text));
  e.rollback_performed_ = true;
  return e;
}

DaemonError naming_path(DaemonError error, std::string_view path) {
  if (error.kind() != DaemonError::Kind::Io) return error;
  const std::string suffix = " (path: " + std::string(path) + ")";
  // An OS text from elsewhere (a file reader's) may name the path already.
  if (error.detail().find(suffix) != std::string::npos) return error;
  error.detail_ += suffix;
  return error;
}

std::string DaemonError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + detail_;
    case Kind::Json: return "JSON error: " + detail_;
    case Kind::Device: return "device state error: " + detail_;
    case Kind::Message: return detail_;
  }
  return detail_;
}

std::optional<std::string> DaemonError::source_text() const {
  if (kind_ == Kind::Message) return std::nullopt;
  return detail_;
}

}  // namespace velk::daemon::foundation
