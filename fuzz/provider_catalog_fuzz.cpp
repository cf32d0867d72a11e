// The provider catalog answers: the "data" list of OpenAI-style providers and Google's "models".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/providers/provider_catalog.h"

namespace providers = velk::daemon::providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto ids = providers::parse_data_array_field_values(body)) {
    if (!std::is_sorted(ids->begin(), ids->end())) std::abort();
  }
  if (auto names = providers::parse_google_models(body)) {
    if (!std::is_sorted(names->begin(), names->end())) std::abort();
  }
  return 0;
}
