#pragma once
// "provider-config-state.json": where it lies, reading it and saving it. Its writers (the sync
// job and the effective-state load, from several tasks) save under the path's process-wide lock
// (foundation/state_file_lock.h), since the temporary name is fixed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "daemon/providers/provider_records.h"

namespace velk::daemon::providers {

// "{parent of setup root}/runtime/provider-config-state.json"; a setup root without a parent
// (the file-system root) stands in for its parent. Touches nothing.
std::filesystem::path provider_config_sync_state_path(const std::filesystem::path& setup_root);

// The file's text; none when its metadata cannot be read (a missing file); `Io` when it exists
// but cannot be read.
foundation::Result<std::optional<std::string>> read_provider_state_text(const std::filesystem::path& path);

// One state record, only whitespace after it; `Json` otherwise.
foundation::Result<ProviderConfigSyncState> parse_provider_config_sync_state(std::string_view text);

// The file's pretty JSON text (empty lists and absent values left out, no final newline).
foundation::Result<std::string> provider_config_sync_state_text(const ProviderConfigSyncState& state);

// Writes the state through "{name}.tmp" beside it, mode 0640 from before the rename.
// Takes no lock itself: callers hold state_file_mutex(path).
foundation::Status save_provider_config_sync_state(const std::filesystem::path& path,
                                                   const ProviderConfigSyncState& state);

}  // namespace velk::daemon::providers
