#pragma once
// The prompt and skill repair that every cloud sync runs: the required servers of the manifest get
// their skill and prompt files written again, the prompt always holding the required prompt.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/tick_work.h"

namespace velk::daemon::mcp {

struct ManagedMcpRepairOutcome {
  std::vector<std::string> prompt_paths;  // the files repaired (written where they differed), in manifest order
  std::vector<std::string> skill_paths;
  bool manifest_present = false;  // a manifest was found and parsed
  bool left_for_later = false;    // the lock was not had within kMcpRepairLockWait: nothing written
};

// How long the repair waits for the manifest's lock, which a refresh job holds while it replaces
// the configuration.
inline constexpr std::chrono::milliseconds kMcpRepairLockWait = foundation::kTickLockWait;

// A file that already holds what the repair would write (bytes, mode 0600, owner) is not written
// again. Without a manifest nothing is created. A manifest that does not parse costs one warning and
// changes nothing (still a success). A failed folder or file write is `Io`; files written for
// earlier servers stay. Never writes the manifest or a server file. A refresh that holds the
// manifest's lock longer than kMcpRepairLockWait leaves the repair to a later call (logged,
// `left_for_later`).
foundation::Result<ManagedMcpRepairOutcome> repair_managed_mcp_prompt_and_skill(const std::filesystem::path& setup_root);

}  // namespace velk::daemon::mcp
