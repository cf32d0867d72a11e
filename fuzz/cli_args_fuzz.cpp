// The command line over its environment. Input: arguments separated by NUL bytes; the part after
// the first "\0\0" gives NAME=value environment entries, one per NUL-separated piece.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/cli_args.h"

namespace core = velk::daemon::core;

namespace {

std::vector<std::string> split_at_nul(std::string_view text) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    pieces.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find(std::string_view("\0\0", 2));
  const std::vector<std::string> args = split_at_nul(input.substr(0, split));
  std::map<std::string, std::string, std::less<>> env;
  if (split != std::string_view::npos) {
    for (const std::string& entry : split_at_nul(input.substr(split + 2))) {
      const std::size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  const core::EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  (void)core::first_non_utf8_argument(args);
  (void)core::CliArgs::parse(args, lookup);
  return 0;
}
