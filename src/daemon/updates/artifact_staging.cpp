#include "daemon/updates/artifact_staging.h"

#include <fmt/format.h>

#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/updates/update_paths.h"

namespace velk::daemon::updates {

std::filesystem::path staged_update_path(const std::filesystem::path& target) {
  return foundation::with_extension(target, fmt::format("velk-update-{}", foundation::now_unix_seconds()));
}

foundation::Result<std::filesystem::path> stage_update_artifact(const std::filesystem::path& target, std::string_view bytes) {
  if (!parent_folder(target)) {
    return foundation::fail_message(fmt::format("cannot update {} because it has no parent directory", target.string()));
  }
  auto staged = staged_update_path(target);
  const auto temp = foundation::sibling_path(staged, staged.filename().string() + ".tmp");
  VELK_TRY(foundation::write_file_atomically(staged, bytes, temp, 0755));
  return staged;
}

}  // namespace velk::daemon::updates
