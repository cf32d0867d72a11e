#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/child_process.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/utf8_text.h"
#include "provisioner/api_server_key.h"
#include "provisioner/provisioner.h"
#include "provisioner/provisioner_command.h"

namespace velk::provisioner {

namespace foundation = daemon::foundation;
using foundation::DaemonError;
using foundation::fail_message;
using foundation::path_text;
namespace fs = std::filesystem;

namespace {

constexpr int kActiveChecks = 10;
constexpr std::chrono::milliseconds kActiveCheckPause{500};
constexpr mode_t kUnitFileMode = 0644;
constexpr mode_t kKeyFileMode = 0600;

// A double-quoted value of a systemd environment file.
std::string quoted_env_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// "{name}.tmp" with the target's extension kept inside: "x.service" -> "x.service.tmp".
fs::path staging_path(const fs::path& target) {
  const std::string extension = target.extension().string();
  if (extension.empty()) return foundation::with_extension(target, "tmp");
  return foundation::with_extension(target, extension.substr(1) + ".tmp");
}

// The writer starts from a fresh temporary file with the final mode, so a stale one is never reused.
foundation::Status write_file_as_root(const fs::path& target, std::string_view text, mode_t mode) {
  return foundation::write_file_atomically(target, text, staging_path(target), mode);
}

// "sudo" with the given arguments and `input` on its standard input; a failure to start and an
// unsuccessful exit are errors named after `what`.
foundation::Result<foundation::ChildOutput> run_sudo(std::vector<std::string> args, std::string input,
                                                     std::string_view what) {
  foundation::ChildRequest request;
  request.program = "sudo";
  request.args = std::move(args);
  request.stdin_mode = foundation::ChildStdin::Bytes;
  request.stdin_bytes = std::move(input);
  request.time_limit = kCommandTimeLimit;
  auto output = foundation::run_child(request);
  const std::string name(what);
  if (!output) return fail_message("failed to spawn sudo " + name + ": " + DaemonError::io(output.error()).detail());
  if (!output->status.success()) {
    return fail_message("sudo " + name + " failed: " + foundation::decode_utf8_lossy(output->stderr_bytes));
  }
  return std::move(*output);
}

// "sudo tee {target}" fed with `text`. tee echoes what it read, so one that stopped reading early
// shows in a short echo even when it exits 0.
foundation::Status tee_as_root(const fs::path& target, const std::string& text) {
  const foundation::ChildOutput output = VELK_TRY(run_sudo({"tee", target.string()}, text, "tee"));
  if (output.stdin_error != 0) {
    return fail_message("failed to write unit file: " + DaemonError::io(output.stdin_error).detail());
  }
  if (output.stdout_bytes.size() < text.size()) {
    return fail_message("failed to write unit file: sudo tee read " + std::to_string(output.stdout_bytes.size()) +
                        " of " + std::to_string(text.size()) + " bytes");
  }
  return {};
}

void run_ignoring_result(std::string_view label, std::vector<std::string> args) {
  (void)execute_command(CommandSpec::direct(label, "sudo", std::move(args)));
}

}  // namespace

fs::path Provisioner::gateway_api_key_file_path() const { return paths.runtime_root / "gateway-api-key.env"; }

std::string Provisioner::render_gateway_api_key_file(std::string_view key) const {
  const std::string value = quoted_env_value(key);
  return "API_SERVER_KEY=" + value + "\nONDREL_API_SERVER_KEY=" + value + "\n";
}

std::string Provisioner::render_managed_gateway_unit() const {
  const std::string runtime_root = path_text(paths.runtime_root);
  const std::string install_dir = path_text(paths.runtime_install_dir());
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=velk Ondrel Managed Gateway\n";
  unit += "After=network-online.target\n";
  unit += "Wants=network-online.target\n";
  unit += "\n";
  unit += "[Service]\n";
  unit += "Type=simple\n";
  unit += "User=root\n";
  unit += "Group=root\n";
  unit += "ExecStart=" + path_text(config.cli_bin_path) + " gateway run --replace\n";
  unit += "WorkingDirectory=" + install_dir + "\n";
  // The key file comes first so that ".env" still overrides what it sets.
  unit += "EnvironmentFile=" + path_text(gateway_api_key_file_path()) + "\n";
  unit += "EnvironmentFile=-" + path_text(paths.runtime_env_path()) + "\n";
  unit += "Environment=\"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"\n";
  unit += "Environment=\"ONDREL_MANAGED=1\"\n";
  unit += "Environment=\"ONDREL_HOME=" + path_text(paths.runtime_data_dir) + "\"\n";
  unit += "Environment=\"ONDREL_INSTALL_DIR=" + install_dir + "\"\n";
  unit += "Environment=\"HOME=" + runtime_root + "\"\n";
  unit += "Environment=\"API_SERVER_ENABLED=true\"\n";
  unit += "Restart=always\n";
  unit += "RestartSec=5\n";
  unit += "TimeoutStopSec=210\n";
  unit += "KillMode=mixed\n";
  unit += "KillSignal=SIGTERM\n";
  unit += "NoNewPrivileges=true\n";
  unit += "ProtectSystem=strict\n";
  unit += "ProtectHome=false\n";
  unit += "ProtectControlGroups=true\n";
  unit += "ProtectKernelTunables=true\n";
  unit += "ProtectKernelModules=true\n";
  unit += "PrivateTmp=true\n";
  unit += "RestrictSUIDSGID=true\n";
  unit += "LockPersonality=true\n";
  unit += "RestrictRealtime=true\n";
  unit += "SystemCallArchitectures=native\n";
  unit += "ReadWritePaths=" + runtime_root + "\n";
  unit += "StandardOutput=journal\n";
  unit += "StandardError=journal\n";
  unit += "\n";
  unit += "[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

foundation::Status Provisioner::write_managed_gateway_unit() const {
  const std::string key = ondrel_api_server_key();
  if (key.empty()) {
    return fail_message(std::string("refusing to write the gateway unit: ") + kApiServerKeyVariable + " is empty");
  }
  const std::string unit = render_managed_gateway_unit();
  const std::string key_file = render_gateway_api_key_file(key);
  const fs::path unit_path = config.gateway_service_unit_path;
  const fs::path key_path = gateway_api_key_file_path();

  if (running_as_root()) {
    VELK_TRY(write_file_as_root(key_path, key_file, kKeyFileMode));
    return write_file_as_root(unit_path, unit, kUnitFileMode);
  }

  const fs::path folder = unit_path.has_parent_path() ? unit_path.parent_path() : fs::path("/");
  run_ignoring_result("sudo mkdir", {"mkdir", "-p", folder.string()});
  // The key file's folder is made as the root write makes it (a failure shows in the install);
  // the file then exists with mode 0600 before the key is written into it.
  run_ignoring_result("sudo mkdir", {"mkdir", "-p", key_path.parent_path().string()});
  VELK_TRY(run_sudo({"install", "-m", "600", "/dev/null", key_path.string()}, "", "install"));
  VELK_TRY(tee_as_root(key_path, key_file));
  VELK_TRY(tee_as_root(unit_path, unit));
  run_ignoring_result("sudo chmod (unit file permissions)", {"chmod", "644", unit_path.string()});
  return {};
}

foundation::Status Provisioner::wait_for_managed_gateway_active() const {
  const CommandSpec is_active =
      CommandSpec::direct("configured systemctl binary", config.systemctl_bin, {"is-active", config.gateway_service_name});
  for (int attempt = 0; attempt < kActiveChecks; ++attempt) {
    const CommandResult result = VELK_TRY(execute_command(is_active));
    if (result.success && result.stdout_text == "active") return {};
    foundation::current_clock().sleep_for(kActiveCheckPause);
  }
  const CommandSpec status = CommandSpec::direct("configured systemctl binary", config.systemctl_bin,
                                                 {"status", "--no-pager", "--full", config.gateway_service_name});
  const CommandResult result = VELK_TRY(execute_command(status));
  return fail_message("Managed Ondrel gateway service '" + config.gateway_service_name +
                      "' did not report active after restart. stdout: " + result.stdout_text +
                      " stderr: " + result.stderr_text);
}

}  // namespace velk::provisioner
