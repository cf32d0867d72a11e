#include "common/redact.h"

#include <array>

namespace velk::common {

std::string redact_secret_like_text(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kMarkers{"passphrase", "password", "psk",
                                                             "token",      "secret",   "key"};
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view marker : kMarkers) {
    if (lowered.find(marker) != std::string::npos) return std::string(kRedacted);
  }
  return std::string(text);
}

std::string redact_quoted_values(std::string_view reader_error) {
  std::string out;
  out.reserve(reader_error.size());
  bool inside = false;
  for (std::size_t i = 0; i < reader_error.size(); ++i) {
    const char c = reader_error[i];
    if (inside && c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      if (!inside) out.append("\"<redacted>\"");
      inside = !inside;
      continue;
    }
    if (!inside) out.push_back(c);
  }
  return out;
}

}  // namespace velk::common
