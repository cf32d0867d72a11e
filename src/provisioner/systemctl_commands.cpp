#include "provisioner/provisioner.h"
#include "provisioner/provisioner_command.h"

namespace velk::provisioner {

namespace foundation = daemon::foundation;
using foundation::fail_message;

namespace {

constexpr std::string_view kSystemctlLabel = "configured systemctl binary";

CommandSpec systemctl_spec(bool as_root, const std::string& systemctl_bin, std::vector<std::string> args) {
  if (as_root) return CommandSpec::direct(kSystemctlLabel, systemctl_bin, std::move(args));
  args.insert(args.begin(), "systemctl");
  return CommandSpec::direct(kSystemctlLabel, "sudo", std::move(args));
}

}  // namespace

foundation::Status Provisioner::run_systemctl_command(std::vector<std::string> args, std::string_view label) const {
  const CommandSpec spec = systemctl_spec(running_as_root(), config.systemctl_bin, std::move(args));
  const CommandResult result = VELK_TRY(execute_command(spec));
  if (result.success) return {};
  return fail_message(command_failed_error(label, spec.display, result));
}

foundation::Status Provisioner::run_best_effort_systemctl_command(std::vector<std::string> args) const {
  const CommandSpec spec = systemctl_spec(running_as_root(), config.systemctl_bin, std::move(args));
  VELK_TRY(execute_command(spec));
  return {};
}

}  // namespace velk::provisioner
