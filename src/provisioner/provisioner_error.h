#pragma once
// The error of the provisioner library: an I/O failure, a JSON failure or a composed message.

#include <expected>
#include <string>
#include <system_error>

#include "daemon/foundation/daemon_error.h"

namespace velk::provisioner {

class ProvisionerError {
 public:
  enum class Kind { Io, Json, Message };

  static ProvisionerError io(int error_number);
  static ProvisionerError io(const std::error_code& ec);
  static ProvisionerError io_text(std::string os_text);  // already formatted OS error text
  static ProvisionerError json(std::string json_error_text);
  static ProvisionerError message(std::string text);
  // An Io or Json error of the foundation keeps its kind; anything else becomes a Message.
  static ProvisionerError from(const daemon::foundation::DaemonError& error);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "I/O error: {}", "JSON error: {}", or the message itself.
  std::string to_string() const;

  bool operator==(const ProvisionerError&) const = default;

 private:
  ProvisionerError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using ProvisionerResult = std::expected<T, ProvisionerError>;
using ProvisionerStatus = std::expected<void, ProvisionerError>;

inline std::unexpected<ProvisionerError> provisioner_failure(ProvisionerError error) {
  return std::unexpected(std::move(error));
}
inline std::unexpected<ProvisionerError> provisioner_message(std::string text) {
  return std::unexpected(ProvisionerError::message(std::move(text)));
}

}  // namespace velk::provisioner
