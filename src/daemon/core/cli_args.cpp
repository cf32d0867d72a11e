#include "daemon/core/cli_args.h"

#include <charconv>
#include <cstdlib>
#include <variant>
#include <vector>

#include "common/platform_paths.h"
#include "common/utf8.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::core {
namespace {

using foundation::trim_whitespace;
namespace fs = std::filesystem;
namespace paths = common::platform_paths;

// How one option's value is read.
enum class Form {
  Raw,              // taken unchanged, even when empty
  Trimmed,          // trimmed; blank counts as absent
  TrimmedUrl,       // trimmed, every trailing "/" removed; nothing left counts as absent
  TrimmedKeepBlank  // trimmed; blank stays as empty text
};

using Member = std::variant<bool CliArgs::*, std::optional<std::uint64_t> CliArgs::*,
                            std::optional<std::string> CliArgs::*, std::optional<fs::path> CliArgs::*>;

struct OptionSpec {
  std::string_view name;
  Member member;
  Form form = Form::Raw;
  const char* env = nullptr;
  // Program paths fall back to their built-in value already at the environment stage.
  fs::path (*env_default)() = nullptr;
};

const std::vector<OptionSpec>& option_table() {
  static const std::vector<OptionSpec> table = {
      {"--state-path", &CliArgs::state_path},
      {"--history-path", &CliArgs::history_path, Form::Raw, "VELK_ONDREL_HEALTH_HISTORY_PATH"},
      {"--update-status-path", &CliArgs::update_status_path, Form::Raw, "VELK_ONDREL_UPDATE_STATUS_PATH"},
      {"--setup-root", &CliArgs::setup_root, Form::Raw, "VELK_ONDREL_SETUP_ROOT"},
      {"--systemctl-bin", &CliArgs::systemctl_bin, Form::Raw, "VELK_ONDREL_SYSTEMCTL_BIN",
       [] { return fs::path(foundation::kDefaultSystemctlBin); }},
      {"--systemd-run-bin", &CliArgs::systemd_run_bin, Form::Raw, "VELK_ONDREL_SYSTEMD_RUN_BIN",
       [] { return fs::path(foundation::kDefaultSystemdRunBin); }},
      {"--daemon-binary-path", &CliArgs::daemon_binary_path, Form::Raw, "VELK_ONDREL_DAEMON_BINARY_PATH",
       paths::default_daemon_binary_path},
      {"--local-api-binary-path", &CliArgs::local_api_binary_path, Form::Raw, "VELK_ONDREL_LOCAL_API_BINARY_PATH",
       paths::default_local_api_binary_path},
      {"--ble-binary-path", &CliArgs::ble_binary_path, Form::Raw, "VELK_ONDREL_BLE_BINARY_PATH",
       paths::default_ble_binary_path},
      {"--local-discovery-helper-path", &CliArgs::local_discovery_helper_path, Form::Raw,
       "VELK_ONDREL_LOCAL_DISCOVERY_HELPER_PATH", paths::default_local_discovery_helper_path},
      {"--setup-ui-root", &CliArgs::setup_ui_root, Form::Raw, "VELK_ONDREL_SETUP_UI_ROOT",
       paths::default_setup_ui_root_path},
      {"--setup-ui-nginx-config-path", &CliArgs::setup_ui_nginx_config_path, Form::Raw,
       "VELK_ONDREL_SETUP_UI_NGINX_CONFIG_PATH", paths::default_setup_ui_nginx_config_path},
      {"--network-probe-target", &CliArgs::network_probe_target, Form::Trimmed, "VELK_ONDREL_NETWORK_PROBE_TARGET"},
      {"--network-probe-timeout-seconds", &CliArgs::network_probe_timeout_seconds, Form::Raw,
       "VELK_ONDREL_NETWORK_PROBE_TIMEOUT_SECONDS"},
      {"--update-manifest-source", &CliArgs::update_manifest_source, Form::Trimmed,
       "VELK_ONDREL_UPDATE_MANIFEST_SOURCE"},
      {"--update-trust-public-key-path", &CliArgs::update_trust_public_key_path, Form::Raw,
       "VELK_ONDREL_UPDATE_TRUST_PUBLIC_KEY_PATH"},
      {"--update-timeout-seconds", &CliArgs::update_timeout_seconds, Form::Raw, "VELK_ONDREL_UPDATE_TIMEOUT_SECONDS"},
      {"--job-hold-limit-seconds", &CliArgs::job_hold_limit_seconds, Form::Raw, "VELK_ONDREL_JOB_HOLD_LIMIT_SECONDS"},
      {"--cloud-api-base-url", &CliArgs::cloud_api_base_url, Form::TrimmedUrl, "VELK_CLOUD_API_BASE_URL"},
      {"--cloud-prototype-access-key", &CliArgs::cloud_prototype_access_key, Form::Trimmed,
       "VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY"},
      {"--cloud-state-path", &CliArgs::cloud_state_path, Form::Raw, "VELK_ONDREL_CLOUD_STATE_PATH"},
      {"--cloud-outbox-path", &CliArgs::cloud_outbox_path, Form::Raw, "VELK_ONDREL_CLOUD_OUTBOX_PATH"},
      {"--cloud-timeout-seconds", &CliArgs::cloud_timeout_seconds, Form::Raw, "VELK_ONDREL_CLOUD_TIMEOUT_SECONDS"},
      {"--max-history-entries", &CliArgs::max_history_entries},
      {"--work-discovery-interval-seconds", &CliArgs::work_discovery_interval_seconds},
      {"--health-write-interval-seconds", &CliArgs::health_write_interval_seconds},
      {"--interval-seconds", &CliArgs::interval_seconds},
      {"--service-update-handoff-unit", &CliArgs::service_update_handoff_unit, Form::TrimmedKeepBlank},
      {"--service-update-handoff-target", &CliArgs::service_update_handoff_target},
      {"--service-update-handoff-backup", &CliArgs::service_update_handoff_backup},
      {"--once", &CliArgs::once},
      {"--service-update-handoff", &CliArgs::service_update_handoff},
      {"--runtime-cleanup-handoff", &CliArgs::runtime_cleanup_handoff},
      {"--version", &CliArgs::version},
  };
  return table;
}

// Unsigned decimal with an optional leading "+"; nothing else, not even white space.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_text(std::string_view raw, Form form) {
  switch (form) {
    case Form::Raw: return std::string(raw);
    case Form::TrimmedKeepBlank: return std::string(trim_whitespace(raw));
    case Form::Trimmed: {
      auto trimmed = trim_whitespace(raw);
      if (trimmed.empty()) return std::nullopt;
      return std::string(trimmed);
    }
    case Form::TrimmedUrl: {
      auto trimmed = trim_whitespace(raw);
      while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
      if (trimmed.empty()) return std::nullopt;
      return std::string(trimmed);
    }
  }
  return std::nullopt;
}

// Stores one value (none: absent) into the option's member.
void assign(CliArgs& args, const OptionSpec& spec, std::optional<std::string_view> raw) {
  std::visit(
      [&](auto member) {
        using M = std::remove_reference_t<decltype(args.*member)>;
        if constexpr (std::is_same_v<M, bool>) {
          args.*member = true;
        } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
          args.*member = raw ? parse_number(*raw) : std::nullopt;
        } else {
          auto text = raw ? read_text(*raw, spec.form) : std::nullopt;
          args.*member = text ? std::optional<typename M::value_type>(*text) : std::nullopt;
        }
      },
      spec.member);
}

bool is_flag(const OptionSpec& spec) { return std::holds_alternative<bool CliArgs::*>(spec.member); }

void fill(std::optional<fs::path>& value, fs::path (*fallback)()) {
  if (!value) value = fallback();
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

CliArgs CliArgs::parse(std::span<const std::string> argv, const EnvLookup& env) {
  CliArgs args;
  const auto& table = option_table();

  for (const auto& spec : table) {
    if (spec.env == nullptr) continue;
    auto value = env(spec.env);
    if (value && !common::is_valid_utf8(*value)) value.reset();
    if (value) {
      assign(args, spec, *value);
    }
    if (!value && spec.env_default != nullptr) assign(args, spec, spec.env_default().string());
  }

  for (std::size_t i = 0; i < argv.size(); ++i) {
    const OptionSpec* spec = nullptr;
    for (const auto& candidate : table) {
      if (candidate.name == argv[i]) spec = &candidate;
    }
    if (spec == nullptr) continue;
    if (is_flag(*spec)) {
      assign(args, *spec, std::nullopt);
      continue;
    }
    if (i + 1 < argv.size()) {
      assign(args, *spec, std::string_view(argv[i + 1]));
      ++i;  // the value is never read as an option
    } else {
      assign(args, *spec, std::nullopt);
    }
  }

  fill(args.history_path, paths::fixed_health_history_path);
  fill(args.setup_root, paths::fixed_setup_root);
  fill(args.cloud_state_path, paths::fixed_cloud_state_path);
  fill(args.cloud_outbox_path, paths::fixed_cloud_outbox_path);
  fill(args.update_status_path, paths::fixed_update_status_path);
  return args;
}

std::optional<std::size_t> first_non_utf8_argument(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!common::is_valid_utf8(args[i])) return i + 1;
  }
  return std::nullopt;
}

}  // namespace velk::daemon::core
