#pragma once
// The update manager's status record, "update-status.json": the result of the latest check or
// apply run. Every key is always written; absent optional values are written as null.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::updates {

struct UpdateComponentStatus {
  std::string component;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  bool available = false;
  std::optional<std::string> artifact_url;
  std::string integrity;
  std::optional<std::string> notes;
  bool operator==(const UpdateComponentStatus&) const = default;
};

// The one version this build reads and writes; a file of another is a later build's, kept as it is.
inline constexpr std::uint16_t kUpdateStatusVersion = 1;

struct UpdateStatus {
  std::uint16_t version = kUpdateStatusVersion;
  std::uint64_t checked_at_unix = 0;
  std::optional<std::string> manifest_source;
  std::string status;
  std::string summary;
  std::string manifest_trust = "unknown";  // also what a file without the key reads as
  std::optional<std::string> signing_key_id;
  std::optional<std::string> trust_summary;
  std::vector<UpdateComponentStatus> components;
  std::vector<std::string> warnings;
  std::optional<std::string> note;
  bool operator==(const UpdateStatus&) const = default;
};

// None when there is no file (no status yet); `Json` when it does not parse; `Io` when it is not
// UTF-8 text, or when it is there and cannot be read (EIO, a folder in its place) and nothing this
// process read or wrote stands for it: read through read_state_text_standing_in, so such a fault is
// logged once, is in state_write_faults() and is read again after a back-off, while the text last
// read or written stands in. Changes nothing. A file of a later version is kept as it is (a status
// saved over it is held in memory) and read as far as this build can: none where it cannot.
foundation::Result<std::optional<UpdateStatus>> load_update_status(const std::filesystem::path& path);

// The status from the text of its file.
foundation::Result<UpdateStatus> parse_update_status(std::string_view text);

}  // namespace velk::daemon::updates

template <>
struct velk::common::json::Record<velk::daemon::updates::UpdateComponentStatus> {
  static constexpr std::string_view name = "UpdateComponentStatus";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::daemon::updates::UpdateComponentStatus;
    return std::tuple{required("component", &T::component),
                      nullable("current_version", &T::current_version),
                      nullable("latest_version", &T::latest_version),
                      required("available", &T::available),
                      nullable("artifact_url", &T::artifact_url),
                      required("integrity", &T::integrity),
                      nullable("notes", &T::notes)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::updates::UpdateStatus> {
  static constexpr std::string_view name = "UpdateStatus";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::daemon::updates::UpdateStatus;
    return std::tuple{required("version", &T::version),
                      required("checked_at_unix", &T::checked_at_unix),
                      nullable("manifest_source", &T::manifest_source),
                      required("status", &T::status),
                      required("summary", &T::summary),
                      defaulted("manifest_trust", &T::manifest_trust),
                      nullable("signing_key_id", &T::signing_key_id),
                      nullable("trust_summary", &T::trust_summary),
                      defaulted("components", &T::components),
                      defaulted("warnings", &T::warnings),
                      nullable("note", &T::note)};
  }
};
