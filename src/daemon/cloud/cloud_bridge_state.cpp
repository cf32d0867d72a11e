#include "daemon/cloud/cloud_bridge_state.h"

#include "common/redact.h"

#include <tuple>

#include <fmt/format.h>

#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/atomic_write_json.h"
#include "daemon/foundation/error_debug_form.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_lock.h"
#include "daemon/foundation/state_writes.h"
#include "common/bootstrap_state.h"
#include "daemon/foundation/bootstrap_state_file.h"
#include "common/file_reader.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::cloud {

namespace log = foundation::log;
using foundation::DaemonError;
using foundation::Result;
using foundation::Status;
using foundation::with_state_file_lock;

namespace {

void move_aside(const std::filesystem::path& path) {
  foundation::forget_state_text(path);
  std::error_code ignored;
  std::filesystem::rename(path, foundation::with_extension(path, "json.corrupt"), ignored);
}

// A later build's file is still written, its version and keys kept: the credential it carries must
// reach the disk, or a stop after its exchange would leave the device with none. Said once.
void warn_of_later_version(const std::filesystem::path& path, std::uint16_t version) {
  const bool later = version > kCloudBridgeStateVersion;
  if (!foundation::fault_changed("bridge-state-version:" + path.string(),
                                 later ? std::optional(std::to_string(version)) : std::nullopt) ||
      !later) {
    return;
  }
  log::warn(fmt::format("cloud-bridge-state.json is of version {}, which this build does not know; its version and "
                        "the keys this build does not know are kept, and what it changes is written",
                        version),
            {{"path", path.string()}});
}

// What a load under the lock found.
struct Loaded {
  CloudBridgeState state;
  bool reset = false;  // the file was beyond repair and moved aside: `state` is the default record
};

// A reload within a pass does not repeat the pass's warning about the same damage.
enum class TrailingBytes { Warn, Quiet };

Result<Loaded> load_unlocked(const std::filesystem::path& path, TrailingBytes trailing) {
  if (const auto held = foundation::held_state_text(path)) {
    if (auto parsed = common::json::parse_record<CloudBridgeState>(*held)) return Loaded{std::move(*parsed)};
  }
  // A file there that cannot be read is never taken for "not registered yet" (state_writes.h).
  auto present = foundation::read_state_text_standing_in(path);
  if (!present) return std::unexpected(DaemonError::io_text(std::move(present.error().text)));
  if (!*present) return Loaded{};
  auto& text = *present;

  auto strict = common::json::parse_record<CloudBridgeState>(*text);
  if (strict) {
    warn_of_later_version(path, strict->version);
    return Loaded{std::move(*strict)};
  }
  const std::string strict_error = common::redact_quoted_values(strict.error().text);

  const std::string_view stripped = foundation::trim_whitespace(*text);
  if (stripped.empty()) {
    log::error("cloud-bridge-state.json lenient parser produced no value; resetting to default state",
               {{"path", path.string()}, {"strict_error", strict_error}});
    move_aside(path);
    return Loaded{.reset = true};
  }
  std::size_t consumed = 0;
  auto leading = common::json::parse_record_prefix<CloudBridgeState>(stripped, consumed);
  if (!leading) {
    log::error("cloud-bridge-state.json is corrupted beyond lenient repair; resetting to default state",
               {{"path", path.string()},
                {"strict_error", strict_error},
                {"lenient_error", common::redact_quoted_values(leading.error().text)},
                {"body_len", std::to_string(text->size())}});
    move_aside(path);
    return Loaded{.reset = true};
  }
  if (trailing == TrailingBytes::Warn) {
    log::warn("cloud-bridge-state.json had trailing bytes; parsed the leading value leniently",
              {{"path", path.string()},
               {"strict_error", strict_error},
               {"consumed_bytes", std::to_string(consumed)},
               {"body_len", std::to_string(stripped.size())}});
  }
  warn_of_later_version(path, leading->version);
  return Loaded{std::move(*leading)};
}

}  // namespace

namespace detail {
Status write_cloud_bridge_state_unlocked(const std::filesystem::path& path, const CloudBridgeState& state) {
  auto written = foundation::write_state_json(path, state);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}
}  // namespace detail

Result<CloudBridgeState> load_cloud_bridge_state(const std::filesystem::path& path) {
  return with_state_file_lock(path, [&]() -> Result<CloudBridgeState> {
    auto loaded = load_unlocked(path, TrailingBytes::Warn);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::move(loaded->state);
  });
}

Result<CloudBridgeState> reload_cloud_bridge_state(const std::filesystem::path& path) {
  return with_state_file_lock(path, [&]() -> Result<CloudBridgeState> {
    auto loaded = load_unlocked(path, TrailingBytes::Quiet);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::move(loaded->state);
  });
}

Status save_cloud_bridge_state(const std::filesystem::path& path, const CloudBridgeState& state) {
  return with_state_file_lock(path, [&] { return detail::write_cloud_bridge_state_unlocked(path, state); });
}

void apply_cloud_bridge_state_changes(CloudBridgeState& target, const CloudBridgeState& base,
                                      const CloudBridgeState& changed) {
  using S = CloudBridgeState;
  constexpr auto members = std::tuple{
      &S::version, &S::device_id, &S::device_name, &S::claim_code, &S::claim_state,
      &S::claim_token, &S::credential_exchange_path, &S::device_credential, &S::credential_header_name,
      &S::registered_at_unix, &S::last_registration_attempt_unix, &S::last_telemetry_attempt_unix,
      &S::last_telemetry_accepted_unix, &S::last_error, &S::already_registered};
  static_assert(std::tuple_size_v<decltype(members)> ==
                std::tuple_size_v<decltype(common::json::Record<S>::fields())>);
  std::apply(
      [&](auto... member) {
        auto apply_one = [&](auto m) {
          if (changed.*m != base.*m) target.*m = changed.*m;
        };
        (apply_one(member), ...);
      },
      members);
}

Result<CloudBridgeState> update_cloud_bridge_state(const std::filesystem::path& path, const CloudBridgeState& whole,
                                                   const std::function<void(CloudBridgeState&)>& change) {
  return with_state_file_lock(path, [&]() -> Result<CloudBridgeState> {
    // The pass loaded (and warned about) the file at its start; this reload only merges.
    auto loaded = load_unlocked(path, TrailingBytes::Quiet);
    CloudBridgeState state;
    if (loaded && !loaded->reset) {
      state = std::move(loaded->state);
      change(state);
    } else {
      // Changing a default record would lose the device's identity: write what the caller holds,
      // as a whole-record save would.
      if (!loaded) {
        log::warn("cloud-bridge-state.json could not be read before a save; writing the whole record held",
                  {{"path", path.string()}, {"error", foundation::debug_form(loaded.error())}});
      }
      state = whole;
    }
    if (auto saved = detail::write_cloud_bridge_state_unlocked(path, state); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    return state;
  });
}

Result<CloudBridgeState> save_cloud_bridge_state_changes(const std::filesystem::path& path,
                                                         const CloudBridgeState& base,
                                                         const CloudBridgeState& changed) {
  return update_cloud_bridge_state(
      path, changed, [&](CloudBridgeState& fresh) { apply_cloud_bridge_state_changes(fresh, base, changed); });
}

Result<std::optional<std::pair<std::string, CloudBridgeState>>> load_cloud_bridge_identity_state(
    const foundation::RuntimeDaemonConfig& config) {
  // A state file standing unreadable is said once already (state_writes.h): the bridges wait.
  auto bootstrap = foundation::load_bootstrap_state(config.state_path);
  if (!bootstrap && foundation::state_file_unreadable(config.state_path)) return std::nullopt;
  if (!bootstrap) return std::unexpected(DaemonError::device(std::move(bootstrap.error())));
  if (!*bootstrap || !(*bootstrap)->setup_complete || !config.cloud) return std::nullopt;
  auto state = load_cloud_bridge_state(config.cloud->bridge_state_path);
  if (!state && foundation::state_file_unreadable(config.cloud->bridge_state_path)) return std::nullopt;
  if (!state) return std::unexpected(std::move(state.error()));
  if (!state->device_id || foundation::trim_whitespace(*state->device_id).empty()) return std::nullopt;
  std::string device_id = *state->device_id;
  return std::pair{std::move(device_id), std::move(*state)};
}

std::string runtime_device_name(const std::string& fallback, const std::optional<provisioner::InstallPlan>& plan,
                                const CloudBridgeState& state) {
  if (plan && plan->device_name) {
    const auto name = foundation::trim_whitespace(*plan->device_name);
    if (!name.empty()) return std::string(name);
  }
  if (state.device_name) {
    const auto name = foundation::trim_whitespace(*state.device_name);
    if (!name.empty()) return std::string(name);
  }
  return fallback;
}

}  // namespace velk::daemon::cloud
