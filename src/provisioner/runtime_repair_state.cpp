#include "provisioner/runtime_repair_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/unix_time.h"

namespace velk::provisioner {

namespace foundation = daemon::foundation;
namespace fs = std::filesystem;

RuntimeRepairState RuntimeRepairState::now() { return RuntimeRepairState{1, foundation::now_unix_seconds()}; }

ProvisionerStatus save_json(const fs::path& path, const common::json::Ordered& value) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return provisioner_failure(ProvisionerError::io(ec));
    if (::chmod(parent.c_str(), 0750) != 0) return provisioner_failure(ProvisionerError::io(errno));
  }
  std::string text;
  try {
    text = common::json::dump_pretty(value);
  } catch (const std::exception& error) {
    return provisioner_failure(ProvisionerError::json(error.what()));
  }
  auto written = foundation::write_file_atomically(path, text, foundation::with_extension(path, "json.tmp"), 0640);
  if (!written) return provisioner_failure(ProvisionerError::from(written.error()));
  return {};
}

}  // namespace velk::provisioner
