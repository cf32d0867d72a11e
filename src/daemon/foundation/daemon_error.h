#pragma once
// The one error type of the daemon's operations, and the result alias built on it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/device_error.h"

namespace velk::daemon::foundation {

class DaemonError {
 public:
  enum class Kind { Io, Json, Device, Message };

  static DaemonError io(int error_number);
  static DaemonError io(const std::error_code& ec);
  static DaemonError io_text(std::string os_text);  // already formatted OS error text
  static DaemonError json(std::string json_error_text);
  static DaemonError device(common::DeviceError error);
  static DaemonError message(std::string text);
  // A Message about a failure after which an update put the previous files back.
  static DaemonError rolled_back(std::string text);

  Kind kind() const { return kind_; }
  // The errno an Io error was made from (io(int), or io(error_code) of the OS's own codes), kept
  // through naming_path; 0 for any other error.
  int error_number() const { return error_number_; }
  // Whether the failure was followed by putting the previous files back (rolled_back).
  bool rollback_performed() const { return rollback_performed_; }
  // Io: the OS error text; Json: the JSON error text; Device: the DeviceError display; Message: the text.
  const std::string& detail() const { return detail_; }
  // Display form: "I/O error: {}", "JSON error: {}", "device state error: {}", or the message itself.
  std::string to_string() const;
  // The cause's display text (none for Message).
  std::optional<std::string> source_text() const;
  const std::optional<common::DeviceError>& device_error() const { return device_; }

 private:
  friend DaemonError naming_path(DaemonError error, std::string_view path);
  DaemonError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::optional<common::DeviceError> device_;
  int error_number_ = 0;
  bool rollback_performed_ = false;
};

// An I/O error that names the file it concerns: " (path: {path})" after the OS text, so that a
// log line tells which file is a folder or on a full disk. Other kinds, and an I/O error that
// names the path already, come back unchanged.
DaemonError naming_path(DaemonError error, std::string_view path);

template <class T>
using Result = std::expected<T, DaemonError>;
using Status = std::expected<void, DaemonError>;

inline std::unexpected<DaemonError> fail(DaemonError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<DaemonError> fail_message(std::string text) {
  return std::unexpected(DaemonError::message(std::move(text)));
}
// The failure of an OS call from its errno, the same naming the file it concerns (naming_path),
// or from an OS error text already formatted.
inline std::unexpected<DaemonError> io_failure(int error_number) { return fail(DaemonError::io(error_number)); }
inline std::unexpected<DaemonError> io_failure(int error_number, std::string_view path) {
  return fail(naming_path(DaemonError::io(error_number), path));
}
inline std::unexpected<DaemonError> io_failure(std::string os_text) { return fail(DaemonError::io_text(std::move(os_text))); }

}  // namespace velk::daemon::foundation

// Passes a failed Result or Status up to the enclosing function's caller unchanged; otherwise
// gives the value (nothing for a Status):
//   std::string text = VELK_TRY(read_text(path));
//   VELK_TRY(save(path, text));
// A statement expression (GCC and Clang), so the value can be used in place.
#define VELK_TRY(...)                                                                  \
  ({                                                                                   \
    auto&& velk_try_result_ = (__VA_ARGS__);                                           \
    if (!velk_try_result_) return ::std::unexpected(::std::move(velk_try_result_).error()); \
    ::std::move(velk_try_result_).value();                                             \
  })
