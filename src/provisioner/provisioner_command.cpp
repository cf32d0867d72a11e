#include "provisioner/provisioner_command.h"

#include "common/utf8.h"
#include "daemon/foundation/child_process.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::provisioner {

namespace foundation = daemon::foundation;
using foundation::DaemonError;
using foundation::fail;

CommandSpec CommandSpec::direct(std::string_view label, const std::filesystem::path& program,
                                std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = foundation::decode_utf8_lossy(program.native());
  spec.display = spec.program;
  for (const auto& arg : args) spec.display += " " + arg;
  spec.args = std::move(args);
  spec.label = label;
  return spec;
}

namespace {

std::string stream_text(const std::string& bytes) {
  return common::is_valid_utf8(bytes) ? truncate_output(bytes) : std::string();
}

std::string status_text(const foundation::ExitStatus& status) {
  if (status.code) return "exit code " + std::to_string(*status.code);
  return status.signal_text();
}

}  // namespace

foundation::Result<CommandResult> execute_command(const CommandSpec& spec, std::chrono::seconds time_limit) {
  foundation::ChildRequest request;
  request.program = spec.program;
  request.args = spec.args;
  request.stdin_mode = foundation::ChildStdin::Inherit;
  request.time_limit = time_limit;
  auto output = foundation::run_child(request);
  if (!output) return fail(DaemonError::io(output.error()));
  if (output->timed_out) {
    return CommandResult{"timed out", "", "command timed out after " + std::to_string(time_limit.count()) + " seconds",
                         false};
  }
  return CommandResult{status_text(output->status), stream_text(output->stdout_bytes),
                       stream_text(output->stderr_bytes), output->status.success()};
}

std::string truncate_output(std::string_view text) {
  const std::string_view trimmed = foundation::trim_whitespace(text);
  return foundation::truncate_text(trimmed, kCommandOutputLimit);
}

std::string command_failed_error(std::string_view label, std::string_view command, const CommandResult& result) {
  std::string text = std::string(label) + " command failed: " + std::string(command) + " (" + result.status + ")";
  if (!result.stderr_text.empty()) text += ": " + result.stderr_text;
  return text;
}

}  // namespace velk::provisioner
