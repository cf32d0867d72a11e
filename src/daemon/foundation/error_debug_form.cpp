#include "daemon/foundation/error_debug_form.h"

#include <string_view>

#include "common/debug_escape.h"

namespace velk::daemon::foundation {
namespace {

std::string wrapped(std::string_view name, std::string_view content) {
  std::string out(name);
  out += '(';
  out += content;
  out += ')';
  return out;
}

}  // namespace

std::string debug_form(const common::DeviceError& error) {
  using Kind = common::DeviceError::Kind;
  switch (error.kind()) {
    case Kind::Io: return wrapped("Io", common::debug_escaped(error.detail()));
    case Kind::Json: return wrapped("Json", common::debug_escaped(error.detail()));
    case Kind::Validation: return wrapped("Validation", common::debug_quoted(error.detail()));
    case Kind::UnsupportedHardware: return wrapped("UnsupportedHardware", common::debug_quoted(error.detail()));
    case Kind::MissingBluetooth: return wrapped("MissingBluetooth", common::debug_quoted(error.detail()));
    case Kind::Bluetooth: return wrapped("Bluetooth", common::debug_quoted(error.detail()));
  }
  return error.to_string();
}

std::string debug_form(const DaemonError& error) {
  switch (error.kind()) {
    case DaemonError::Kind::Io: return wrapped("Io", common::debug_escaped(error.detail()));
    case DaemonError::Kind::Json: return wrapped("Json", common::debug_escaped(error.detail()));
    case DaemonError::Kind::Device:
      if (error.device_error()) return wrapped("Device", debug_form(*error.device_error()));
      return wrapped("Device", common::debug_escaped(error.detail()));
    case DaemonError::Kind::Message: return wrapped("Message", common::debug_quoted(error.detail()));
  }
  return error.to_string();
}

}  // namespace velk::daemon::foundation
