#pragma once
// For the provider tests: an entry in one line, and the fixed time of their clocks.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "daemon/providers/provider_records.h"

namespace velk::daemon::providers::test {

// Seconds since the epoch.
inline constexpr std::uint64_t kNow = 1'700'000'000;

// An entry of `kind`, with an API key and a default model where they are not empty.
inline ProviderConfigEntry entry(std::string kind, StringMap settings, std::string key = "", std::string model = "") {
  ProviderConfigEntry e{std::move(kind), std::nullopt, std::move(settings), {}, std::move(model)};
  if (!key.empty()) e.secrets["api_key"] = key;
  return e;
}

}  // namespace velk::daemon::providers::test
