#include "daemon/foundation/atomic_write_json.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/thread_name.h"

namespace velk::daemon::foundation {

namespace {

constexpr mode_t kStateFileMode = 0640;

template <class J>
Status write_generic(const std::filesystem::path& path, const J& value) {
  std::string text;
  try {
    text = common::json::dump_pretty(value);
  } catch (const std::exception& error) {
    return fail(DaemonError::json(error.what()));
  }
  return atomic_write_json_text(path, text);
}

}  // namespace

Status set_private_permissions(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), kStateFileMode) != 0) return fail(DaemonError::io(errno));
  return {};
}

std::string next_state_temp_file_name() {
  const std::uint64_t counter = WRITE_COUNTER.fetch_add(1, std::memory_order_seq_cst);
  return "." + std::to_string(::getpid()) + "." + std::to_string(thread_id()) + "." + std::to_string(counter) +
         ".json.tmp";
}

Status atomic_write_json_text(const std::filesystem::path& path, std::string_view pretty_json) {
  auto written = write_file_atomically(path, pretty_json, sibling_path(path, next_state_temp_file_name()), kStateFileMode);
  if (!written) return fail(naming_path(std::move(written.error()), path.string()));
  return {};
}

Result<StateWrite> write_state_json_text(const std::filesystem::path& path, std::string pretty_json) {
  return write_state_file(path, std::move(pretty_json),
                          [path](std::string_view text) { return atomic_write_json_text(path, text); });
}

Status atomic_write_json(const std::filesystem::path& path, const common::json::Ordered& value) {
  return write_generic(path, value);
}

Status atomic_write_json(const std::filesystem::path& path, const common::json::Value& value) {
  return write_generic(path, value);
}

}  // namespace velk::daemon::foundation
