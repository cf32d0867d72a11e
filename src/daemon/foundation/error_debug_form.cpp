#include "daemon/foundation/error_debug_form.h"

#include <string_view>

#include "common/debug_escape.h"

namespace velk::daemon::foundation {
namespace {

std::string escaped(std::string_view text) { return common::debug_escaped(text); }

std::string quoted(std::string_view text) { return common::debug_quoted(text); }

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
    case Kind::Io: return wrapped("Io", escaped(error.detail()));
    case Kind::Json: return wrapped("Json", escaped(error.detail()));
    case Kind::Validation: return wrapped("Validation", quoted(error.detail()));
    case Kind::UnsupportedHardware: return wrapped("UnsupportedHardware", quoted(error.detail()));
    case Kind::MissingBluetooth: return wrapped("MissingBluetooth", quoted(error.detail()));
    case Kind::Bluetooth: return wrapped("Bluetooth", quoted(error.detail()));
  }
  return error.to_string();
}

std::string debug_form(const DaemonError& error) {
  switch (error.kind()) {
    case DaemonError::Kind::Io: return wrapped("Io", escaped(error.detail()));
    case DaemonError::Kind::Json: return wrapped("Json", escaped(error.detail()));
    case DaemonError::Kind::Device:
      if (error.device_error()) return wrapped("Device", debug_form(*error.device_error()));
      return wrapped("Device", escaped(error.detail()));
    case DaemonError::Kind::Message: return wrapped("Message", quoted(error.detail()));
  }
  return error.to_string();
}

}  // namespace velk::daemon::foundation
