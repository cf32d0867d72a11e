#include "daemon/gateway/cli_text.h"

#include "common/redact.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::gateway {

std::string decoded_trimmed(std::string_view bytes) {
  return std::string(foundation::trim_whitespace(foundation::decode_utf8_lossy(bytes)));
}

int reported_exit_code(const foundation::ExitStatus& status) { return status.code.value_or(-1); }

std::string log_detail(std::string_view text) {
  return common::redact_secret_like_text(foundation::truncate_text(text, 200));
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += foundation::utf8_char_length(text, at)) ++count;
  return count;
}

}  // namespace velk::daemon::gateway
