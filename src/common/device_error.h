#pragma once
// The device library's error type, shared with the onboarding programs.

#include <optional>
#include <string>

namespace velk::common {

// "No such file or directory (os error 2)": the display text of an OS error number.
std::string os_error_text(int error_number);

class DeviceError {
 public:
  enum class Kind { Io, Json, Validation, UnsupportedHardware, MissingBluetooth, Bluetooth };

  static DeviceError io(int error_number);
  static DeviceError io_text(std::string os_text);  // already formatted OS error text
  static DeviceError json(std::string json_error_text);
  static DeviceError validation(std::string text);
  static DeviceError unsupported_hardware(std::string text);
  static DeviceError missing_bluetooth(std::string text);
  static DeviceError bluetooth(std::string text);

  Kind kind() const { return kind_; }
  // The payload's own text ("No such file ... (os error 2)", "missing field `x` at line 1 column 2").
  const std::string& detail() const { return detail_; }
  // Display form, e.g. "JSON error: missing field `wifi` at line 9 column 1".
  std::string to_string() const;
  // The cause's text: the payload for Io and Json, none for the others.
  std::optional<std::string> source_text() const;

 private:
  DeviceError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace velk::common
