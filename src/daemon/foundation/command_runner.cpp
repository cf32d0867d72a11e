#include "daemon/foundation/command_runner.h"

#include "common/device_error.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::foundation {
namespace {

struct Finished {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

Result<Finished> run_to_end(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::seconds time_limit) {
  ChildRequest request;
  request.program = program;
  request.args = args;
  request.stdin_mode = ChildStdin::Null;
  request.time_limit = time_limit;
  auto output = run_child(request);
  if (!output) {
    return fail_message("unable to run " + program + ": " + common::os_error_text(output.error().value()));
  }
  if (output->timed_out) {
    return fail_message(program + " timed out after " + std::to_string(time_limit.count()) + " seconds");
  }
  return Finished{output->status, std::string(trim_whitespace(decode_utf8_lossy(output->stdout_bytes))),
                  std::string(trim_whitespace(decode_utf8_lossy(output->stderr_bytes)))};
}

}  // namespace

CommandText run_command_blocking(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::seconds time_limit) {
  Finished finished = VELK_TRY(run_to_end(program, args, time_limit));
  if (!finished.status.success()) {
    if (!finished.stderr_text.empty()) return fail_message(std::move(finished.stderr_text));
    return fail_message(program + " exited with status " + finished.status.to_string());
  }
  if (!finished.stdout_text.empty()) return std::move(finished.stdout_text);
  if (!finished.stderr_text.empty()) return std::move(finished.stderr_text);
  return std::string("ok");
}

CommandText run_systemctl_blocking(const std::string& systemctl, const std::vector<std::string>& args) {
  return run_command_blocking(systemctl, args);
}

CommandText run_systemctl(const std::string& systemctl, const std::vector<std::string>& args) {
  Finished finished = VELK_TRY(run_to_end(systemctl, args, kSystemctlQueryTimeLimit));
  if (!finished.stdout_text.empty()) return std::move(finished.stdout_text);
  if (!finished.stderr_text.empty()) return std::move(finished.stderr_text);
  return "exit-" + std::to_string(finished.status.code.value_or(0));
}

}  // namespace velk::daemon::foundation
