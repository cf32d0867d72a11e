#pragma once
// The record of the last successful runtime access repair ("runtime-repair-state.json").

#include <cstdint>
#include <filesystem>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"

namespace velk::provisioner {

struct RuntimeRepairState {
  std::uint16_t version = 1;
  std::uint64_t repaired_at_unix = 0;

  // Version 1 at the current time (0 before 1970).
  static RuntimeRepairState now();
  bool operator==(const RuntimeRepairState&) const = default;
};

// Writes the value as two-space indented JSON without a final line break: the parent folder is
// created and set to 0750, the file is staged as "{name}.json.tmp" with mode 0640, flushed and
// renamed over the target.
daemon::foundation::Status save_json(const std::filesystem::path& path, const common::json::Ordered& value);

}  // namespace velk::provisioner

template <>
struct velk::common::json::Record<velk::provisioner::RuntimeRepairState> {
  static constexpr std::string_view name = "RuntimeRepairState";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::provisioner::RuntimeRepairState;
    return std::tuple{required("version", &T::version), required("repaired_at_unix", &T::repaired_at_unix)};
  }
};
