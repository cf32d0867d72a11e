#include "daemon/providers/ondrel_workdir.h"

#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::providers {

namespace {

bool is_existing_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::optional<std::filesystem::path> resolve_ondrel_chat_workdir() {
  if (const char* value = std::getenv(kOndrelChatWorkdirVariable); value != nullptr && common::is_valid_utf8(value)) {
    const std::string_view candidate = foundation::trim_whitespace(value);
    if (!candidate.empty() && is_existing_folder(candidate)) return std::filesystem::path(candidate);
  }
  if (auto fallback = foundation::system_path(kDefaultOndrelChatWorkdir); is_existing_folder(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace velk::daemon::providers
