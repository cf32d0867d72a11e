#include "provisioner/provisioner_error.h"

#include "common/device_error.h"

namespace velk::provisioner {

ProvisionerError ProvisionerError::io(int error_number) {
  return ProvisionerError(Kind::Io, common::os_error_text(error_number));
}

ProvisionerError ProvisionerError::io(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return io(ec.value());
  return ProvisionerError(Kind::Io, ec.message());
}

ProvisionerError ProvisionerError::io_text(std::string os_text) { return ProvisionerError(Kind::Io, std::move(os_text)); }

ProvisionerError ProvisionerError::json(std::string text) { return ProvisionerError(Kind::Json, std::move(text)); }

ProvisionerError ProvisionerError::message(std::string text) {
  return ProvisionerError(Kind::Message, std::move(text));
}

ProvisionerError ProvisionerError::from(const daemon::foundation::DaemonError& error) {
  using daemon::foundation::DaemonError;
  switch (error.kind()) {
    case DaemonError::Kind::Io: return io_text(error.detail());
    case DaemonError::Kind::Json: return json(error.detail());
    default: return message(error.to_string());
  }
}

std::string ProvisionerError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + detail_;
    case Kind::Json: return "JSON error: " + detail_;
    case Kind::Message: return detail_;
  }
  return detail_;
}

}  // namespace velk::provisioner
