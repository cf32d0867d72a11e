#include "provisioner/runtime_repair_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/unix_time.h"

namespace velk::provisioner {

namespace foundation = daemon::foundation;
using foundation::DaemonError;
using foundation::fail;
namespace fs = std::filesystem;

RuntimeRepairState RuntimeRepairState::now() { return RuntimeRepairState{1, foundation::now_unix_seconds()}; }

foundation::Status save_json(const fs::path& path, const common::json::Ordered& value) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(DaemonError::io(ec));
    if (::chmod(parent.c_str(), 0750) != 0) return fail(DaemonError::io(errno));
  }
  std::string text;
  try {
    text = common::json::dump_pretty(value);
  } catch (const std::exception& error) {
    return fail(DaemonError::json(error.what()));
  }
  return foundation::write_file_atomically(path, text, foundation::with_extension(path, "json.tmp"), 0640);
}

}  // namespace velk::provisioner
