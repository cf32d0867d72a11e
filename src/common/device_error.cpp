#include "common/device_error.h"

#include <cstring>

namespace velk::common {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

DeviceError DeviceError::io(int error_number) { return DeviceError(Kind::Io, os_error_text(error_number)); }
DeviceError DeviceError::io_text(std::string os_text) { return DeviceError(Kind::Io, std::move(os_text)); }
DeviceError DeviceError::json(std::string text) { return DeviceError(Kind::Json, std::move(text)); }
DeviceError DeviceError::validation(std::string text) { return DeviceError(Kind::Validation, std::move(text)); }
DeviceError DeviceError::unsupported_hardware(std::string text) {
  return DeviceError(Kind::UnsupportedHardware, std::move(text));
}
DeviceError DeviceError::missing_bluetooth(std::string text) {
  return DeviceError(Kind::MissingBluetooth, std::move(text));
}
DeviceError DeviceError::bluetooth(std::string text) { return DeviceError(Kind::Bluetooth, std::move(text)); }

std::string DeviceError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + detail_;
    case Kind::Json: return "JSON error: " + detail_;
    case Kind::Validation: return "validation failed: " + detail_;
    case Kind::UnsupportedHardware: return "unsupported hardware: " + detail_;
    case Kind::MissingBluetooth: return "Bluetooth controller not found: " + detail_;
    case Kind::Bluetooth: return "Bluetooth error: " + detail_;
  }
  return detail_;
}

std::optional<std::string> DeviceError::source_text() const {
  if (kind_ == Kind::Io || kind_ == Kind::Json) return detail_;
  return std::nullopt;
}

}  // namespace velk::common
