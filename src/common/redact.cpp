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
    if (lowered.find(marker) != std::string::npos) return "<redacted>";
  }
  return std::string(text);
}

}  // namespace velk::common
