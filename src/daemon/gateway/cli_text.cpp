#include "daemon/gateway/cli_text.h"

#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::gateway {

std::vector<std::string_view> split_cli_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string decoded_trimmed(std::string_view bytes) {
  return std::string(foundation::trim_whitespace(foundation::decode_utf8_lossy(bytes)));
}

int reported_exit_code(const foundation::ExitStatus& status) { return status.code.value_or(-1); }

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += foundation::utf8_char_length(text, at)) ++count;
  return count;
}

}  // namespace velk::daemon::gateway
