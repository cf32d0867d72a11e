#include "daemon/updates/program_version.h"

#include "common/device_error.h"
#include "daemon/foundation/child_process.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::updates {

using foundation::fail_message;

foundation::Result<std::string> query_program_version(const std::string& program, std::chrono::milliseconds time_limit) {
  foundation::ChildRequest request;
  request.program = program;
  request.args = {"--version"};
  request.time_limit = time_limit;
  auto output = foundation::run_child(request);
  if (!output) return fail_message("unable to run " + program + ": " + common::os_error_text(output.error().value()));
  if (output->timed_out) {
    return fail_message(program + " --version did not exit within " + foundation::duration_debug_text(time_limit));
  }
  const auto text = [](const std::string& bytes) {
    return std::string(foundation::trim_whitespace(foundation::decode_utf8_lossy(bytes)));
  };
  std::string out = text(output->stdout_bytes);
  std::string err = text(output->stderr_bytes);
  if (!output->status.success()) {
    if (!err.empty()) return fail_message(std::move(err));
    return fail_message(program + " exited with status " + output->status.to_string());
  }
  if (!out.empty()) return out;
  if (!err.empty()) return err;
  return std::string("ok");
}

}  // namespace velk::daemon::updates
