#include "daemon/providers/provider_state_file.h"

#include <exception>

#include "common/file_reader.h"
#include "common/redact.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/state_writes.h"

namespace velk::daemon::providers {

namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::fail;

StoredProviderConfigSyncState StoredProviderConfigSyncState::from(const ProviderConfigSyncState& state) {
  StoredProviderConfigSyncState stored;
  if (!state.providers.empty()) stored.providers = state.providers;
  stored.selected_provider = state.selected_provider;
  stored.selected_model = state.selected_model;
  if (!state.catalogs.empty()) stored.catalogs = state.catalogs;
  stored.last_applied_at_unix = state.last_applied_at_unix;
  stored.kept = state.kept;
  return stored;
}

fs::path provider_config_sync_state_path(const fs::path& setup_root) {
  fs::path base = setup_root;
  if (setup_root.has_relative_path()) {
    fs::path trimmed = setup_root;
    if (!trimmed.has_filename()) trimmed = trimmed.parent_path();  // "a/b/" names "a/b"
    base = trimmed.parent_path();
  }
  return base / "runtime" / "provider-config-state.json";
}

foundation::Result<std::optional<std::string>> read_provider_state_text(const fs::path& path) {
  if (auto held = foundation::held_state_text(path)) return std::optional<std::string>(std::move(*held));
  auto bytes = common::read_file_bytes_if_present(path);
  if (!bytes) return fail(DaemonError::io_text(std::move(bytes.error().text)));
  return std::move(*bytes);
}

foundation::Result<ProviderConfigSyncState> parse_provider_config_sync_state(std::string_view text) {
  auto parsed = common::json::parse_record<ProviderConfigSyncState>(text);
  // The file holds API keys; a reader error quotes the string values it trips over.
  if (!parsed) return fail(DaemonError::json(common::redact_quoted_values(parsed.error().text)));
  return std::move(*parsed);
}

foundation::Result<std::string> provider_config_sync_state_text(const ProviderConfigSyncState& state) {
  try {
    return common::json::to_pretty(StoredProviderConfigSyncState::from(state));
  } catch (const std::exception& error) {
    return fail(DaemonError::json(error.what()));
  }
}

foundation::Status save_provider_config_sync_state(const fs::path& path, const ProviderConfigSyncState& state) {
  auto text = provider_config_sync_state_text(state);
  if (!text) return fail(text.error());
  // The mode is set on the open file before the rename; a chmod by path afterwards would follow
  // whatever link someone put at the path in between.
  auto written = foundation::write_state_file(path, std::move(*text), [path](std::string_view bytes) {
    return foundation::write_file_atomically(path, bytes, foundation::with_extension(path, "tmp"), 0640);
  });
  if (!written) return fail(std::move(written.error()));
  return {};
}

}  // namespace velk::daemon::providers
