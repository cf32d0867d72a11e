#include "daemon/foundation/percent_encoding.h"

namespace velk::daemon::foundation {

void append_percent_encoded(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0f]);
}

std::string percent_encode(std::string_view text, bool (*keep)(unsigned char byte)) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      out.push_back(c);
    } else {
      append_percent_encoded(out, byte);
    }
  }
  return out;
}

}  // namespace velk::daemon::foundation
