#include "daemon/foundation/error_debug_form.h"

#include <cstdio>
#include <string_view>

namespace velk::daemon::foundation {
namespace {

// Escaped so that a text with quotes or line breaks stays one field on one log line.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string quoted(std::string_view text) { return "\"" + escaped(text) + "\""; }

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
